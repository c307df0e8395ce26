// The manual pages as a reader gets them, and kept level with the programs: both render with
// no warning from mandoc and from man, and vorlix(1) lists every option letter the program
// takes, every environment variable the programs read and every failure line vorlix prints,
// each found in what is built now rather than in a list kept by hand.
#include "outside_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace test_support;
using outside_programs::find_on_path;
using outside_programs::run_program;

namespace {

const std::string man_dir = VORLIX_MAN_DIR;
const std::string source_dir = VORLIX_SOURCE_DIR;
const char* const pages[] = {"vorlix.1", "tandrel.1"};

// The text of an HTML fragment as a reader sees it: no markup, entities decoded, every run
// of blanks and line ends one blank.
std::string plain_text(const std::string& html)
{
    std::string text;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            i = html.find('>', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (html[i] == '&') {
            std::size_t end = html.find(';', i);
            std::string entity = html.substr(i + 1, end - i - 1);
            static const std::map<std::string, std::string> named = {
                {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
            if (auto it = named.find(entity); it != named.end())
                text += it->second;
            else if (entity.size() > 2 && entity[0] == '#' && (entity[1] == 'x' || entity[1] == 'X'))
                text += static_cast<char>(std::stoul(entity.substr(2), nullptr, 16));
            else if (entity.size() > 1 && entity[0] == '#')
                text += static_cast<char>(std::stoul(entity.substr(1)));
            i = end;
            continue;
        }
        char c = html[i] == '\n' || html[i] == '\t' ? ' ' : html[i];
        if (c != ' ' || (!text.empty() && text.back() != ' ')) text += c;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// vorlix(1) as mandoc renders it in HTML, cut into its sections by name.
std::map<std::string, std::string> vorlix_page_sections()
{
    const std::string mandoc = find_on_path("mandoc");
    if (mandoc.empty()) return {};
    state_dir state;
    run_result html = run_program({mandoc, "-T", "html", "-O", "fragment", man_dir + "/vorlix.1"}, state);
    EXPECT_EQ(html.exit_code, 0) << html.err;
    std::map<std::string, std::string> sections;
    const std::regex heading(R"re(<h1 class="Sh" id="([^"]+)")re");
    std::string name;
    std::size_t from = 0;
    for (std::sregex_iterator it(html.out.begin(), html.out.end(), heading), end; it != end; ++it) {
        auto at = static_cast<std::size_t>(it->position(0));
        if (!name.empty()) sections[name] = html.out.substr(from, at - from);
        name = (*it)[1];
        from = at;
    }
    if (!name.empty()) sections[name] = html.out.substr(from);
    return sections;
}

// The tags of the section's lists (the words a list item begins with), as plain text.
std::vector<std::string> list_tags(const std::string& section_html)
{
    std::vector<std::string> tags;
    const std::regex tag(R"re(<dt[^>]*>([\s\S]*?)</dt>)re");
    for (std::sregex_iterator it(section_html.begin(), section_html.end(), tag), end; it != end; ++it)
        tags.push_back(plain_text((*it)[1]));
    return tags;
}

// The names a tag holds: "-h, -?" holds "-h" and "-?".
std::set<std::string> tag_names(const std::vector<std::string>& tags)
{
    std::set<std::string> names;
    for (const std::string& tag : tags) {
        std::size_t from = 0;
        while (from <= tag.size()) {
            std::size_t to = tag.find(", ", from);
            if (to == std::string::npos) to = tag.size();
            names.insert(tag.substr(from, to - from));
            from = to + 2;
        }
    }
    return names;
}

// Every file of the programs' sources, with its contents.
std::map<std::string, std::string> program_sources()
{
    std::map<std::string, std::string> sources;
    for (const char* area : {"platform", "protocol", "tool", "server"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir + "/" + area)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".cpp" || extension == ".hpp")
                sources[std::filesystem::relative(entry.path(), source_dir).string()] = read_file(entry.path().string());
        }
    return sources;
}

TEST(ManPages, LintCleanWithMandoc)
{
    const std::string mandoc = find_on_path("mandoc");
    if (mandoc.empty()) GTEST_SKIP() << "mandoc is not on PATH";
    state_dir state;
    for (const char* page : pages) {
        // Warnings and worse; the style level also asks whether each page of SEE ALSO is
        // installed on this machine, which is not the page's fault.
        run_result lint = run_program({mandoc, "-T", "lint", "-W", "warning", man_dir + "/" + page}, state);
        EXPECT_EQ(lint.exit_code, 0) << page;
        EXPECT_EQ(lint.out + lint.err, "") << page;
    }
}

TEST(ManPages, RenderCleanWithMan)
{
    const std::string man = find_on_path("man");
    if (man.empty()) GTEST_SKIP() << "man is not on PATH";
    state_dir state;
    for (const char* page : pages) {
        run_result shown = run_program({man, "--warnings=all", "-l", man_dir + "/" + page + std::string(".gz")}, state,
                                       {.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}});
        EXPECT_EQ(shown.exit_code, 0) << page;
        EXPECT_EQ(shown.err, "") << page;
        std::string title = std::string(page).substr(0, std::string(page).find('.'));
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(shown.out.find(title + "(1)"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("NAME"), std::string::npos) << shown.out;
    }
}

TEST(ManPages, ListEveryOptionLetter)
{
    auto sections = vorlix_page_sections();
    if (sections.empty()) GTEST_SKIP() << "mandoc is not on PATH";
    const std::set<std::string> listed = tag_names(list_tags(sections["DESCRIPTION"]));

    // The letters of the usage text, as the program prints it...
    state_dir state;
    run_result usage = run({vorlix_path(), "-h"}, state, {.stdin_kind = stream_kind::null});
    ASSERT_EQ(usage.exit_code, 1) << usage.err;
    std::set<char> letters;
    const std::regex usage_line(R"re((^|\n)  -(.)  )re");
    for (std::sregex_iterator it(usage.out.begin(), usage.out.end(), usage_line), end; it != end; ++it)
        letters.insert((*it)[2].str()[0]);
    ASSERT_FALSE(letters.empty()) << usage.out;
    // ...and those of the option scanner, which takes -h and -? besides.
    const std::string main_source = read_file(source_dir + "/tool/main.cpp");
    std::smatch scanned;
    ASSERT_TRUE(std::regex_search(main_source, scanned, std::regex(R"re(getopt\([^"]*"([^"]+)\")re")));
    for (char letter : scanned[1].str()) letters.insert(letter);

    for (char letter : letters) EXPECT_EQ(listed.count("-" + std::string(1, letter)), 1u) << "-" << letter;
}

// The variables a source file reads: getenv("NAME"), getenv(name) inside a helper that takes
// the name, called as helper("NAME"), and getenv(name) of a constant name. A getenv whose
// name cannot be told is reported, so that no new way of reading one slips past.
std::set<std::string> variables_read(const std::string& file, const std::string& text)
{
    std::set<std::string> names;
    const std::regex call(R"re(getenv\s*\(\s*(?:"([^"]+)"|([A-Za-z_]\w*)\s*\)))re");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        if ((*it)[1].matched) {
            names.insert((*it)[1]);
            continue;
        }
        const std::string name = (*it)[2];
        bool told = false;
        std::smatch found;
        if (std::regex_search(text, found, std::regex(R"re(\b(\w+)\s*\(\s*const\s+char\s*\*\s*)re" + name + R"re(\s*\))re"))) {
            const std::regex use("\\b" + found[1].str() + R"re(\s*\(\s*"([^"]+)")re");
            for (std::sregex_iterator u(text.begin(), text.end(), use), end; u != end; ++u, told = true)
                names.insert((*u)[1]);
        } else if (std::regex_search(text, found,
                                     std::regex(R"re(\bconst(?:expr)?\s+char\s+)re" + name + R"re(\s*\[\s*\]\s*=\s*"([^"]+)")re"))) {
            names.insert(found[1]);
            told = true;
        }
        EXPECT_TRUE(told) << "getenv(" << name << ") in " << file << ": which variable it reads is not plain";
    }
    return names;
}

TEST(ManPages, ListEveryEnvironmentVariableTheProgramsRead)
{
    auto sections = vorlix_page_sections();
    if (sections.empty()) GTEST_SKIP() << "mandoc is not on PATH";
    const std::set<std::string> listed = tag_names(list_tags(sections["ENVIRONMENT"]));

    std::map<std::string, std::string> read_where; // variable, a file that reads it
    for (const auto& [file, text] : program_sources())
        for (const std::string& variable : variables_read(file, text)) read_where.emplace(variable, file);
    // Not the user's to set: the test seam's, absent from what users run, the one by which
    // the platform turns a process it starts into the desktop selection's owner, and the ones by
    // which it tells a process it starts what it found the desktop serving, which object it
    // made for it and which connection it hands it.
    read_where.erase("VORLIX_FAULT");
    read_where.erase("VORLIX_CLIPBOARD_OWNER");
    read_where.erase("VORLIX_SERVED_ITEM");
    read_where.erase("VORLIX_OFFERED_OBJECT");
    read_where.erase("VORLIX_WAYLAND_CONNECTION");
    ASSERT_TRUE(read_where.count("COMSPEC")) << "the sources were not read";

    for (const auto& [variable, file] : read_where) EXPECT_EQ(listed.count(variable), 1u) << variable << ", read in " << file;
}

TEST(ManPages, ListEveryFailureLine)
{
    auto sections = vorlix_page_sections();
    if (sections.empty()) GTEST_SKIP() << "mandoc is not on PATH";
    const std::vector<std::string> listed = list_tags(sections["DIAGNOSTICS"]);

    // Each message format of the program, as the fixed words between its placeholders: a tag
    // of DIAGNOSTICS must hold them all, in their order.
    std::set<std::string> formats;
    const std::regex failure(R"re(\bfail\(\s*"((?:[^"\\]|\\.)*)\")re");
    for (const auto& [file, text] : program_sources())
        if (file.rfind("tool/", 0) == 0)
            for (std::sregex_iterator it(text.begin(), text.end(), failure), end; it != end; ++it)
                formats.insert((*it)[1]);
    ASSERT_FALSE(formats.empty());

    const std::regex placeholder("%[-+ #0-9.]*[hlz]*[a-zA-Z]");
    for (const std::string& format : formats) {
        std::vector<std::string> words;
        for (std::sregex_token_iterator it(format.begin(), format.end(), placeholder, -1), end; it != end; ++it) {
            std::string piece = plain_text(it->str()); // blanks trimmed and joined, as in the page's text
            if (!piece.empty()) words.push_back(piece);
        }
        bool found = false;
        for (const std::string& tag : listed) {
            std::size_t at = 0;
            bool all = true;
            for (const std::string& word : words) {
                at = tag.find(word, at);
                if (at == std::string::npos) {
                    all = false;
                    break;
                }
                at += word.size();
            }
            found = found || all;
        }
        EXPECT_TRUE(found) << "\"" << format << "\" is not in DIAGNOSTICS";
    }
}

} // namespace
