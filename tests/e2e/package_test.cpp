// The Debian package, made by cpack from this build as dpkg and apt get it: one
// vorlix_<version>_<architecture>.deb with both programs side by side, both pages and the
// shell completions, no
// relation to any other package (the programs are static), and programs that work unpacked
// into a root of their own with nothing else on PATH.
#include "e2e_runs.hpp"
#include "outside_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace test_support;
using namespace e2e_runs;
using outside_programs::find_on_path;
using outside_programs::run_program;

namespace {

struct package {
    std::string file;      // the .deb, or "" when none could be made here
    std::string skip_why;  // why not
    std::string arch;      // dpkg's name of this machine's architecture
};

// Packs this build into a folder of the scratch space.
package make_package(const state_dir& state)
{
    package made;
    if (!VORLIX_PACKAGED_BUILD) {
        made.skip_why = "a sanitizer build is not packaged";
        return made;
    }
    const std::string dpkg = find_on_path("dpkg");
    if (dpkg.empty() || find_on_path("dpkg-deb").empty()) {
        made.skip_why = "dpkg is not on PATH";
        return made;
    }
    run_result arch = run_program({dpkg, "--print-architecture"}, state);
    EXPECT_EQ(arch.exit_code, 0) << arch.err;
    made.arch = arch.out.substr(0, arch.out.find('\n'));

    const std::string out = state.scratch() + "/package";
    run_result pack = run_program({VORLIX_CPACK, "--config", VORLIX_CPACK_CONFIG, "-G", "DEB", "-B", out}, state);
    EXPECT_EQ(pack.exit_code, 0) << pack.out << pack.err;
    std::vector<std::string> debs;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path().filename().string());
    EXPECT_EQ(debs, (std::vector<std::string>{"vorlix_" VORLIX_VERSION "_" + made.arch + ".deb"}));
    if (debs.size() == 1) made.file = out + "/" + debs[0];
    return made;
}

// The control fields that dpkg-deb --info shows: "Name: value", continuation lines joined
// to their field with a newline.
std::map<std::string, std::string> control_fields(const std::string& info)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(info);
    std::string line, last;
    bool in_control = false;
    while (std::getline(lines, line)) {
        // The control file starts at its first field; the lines above describe the archive.
        std::size_t colon = line.find(": ");
        bool field = line.size() > 1 && line[0] == ' ' && line[1] != ' ' && colon != std::string::npos &&
                     line.find(' ', 1) > colon;
        if (field) {
            in_control = true;
            last = line.substr(1, colon - 1);
            fields[last] = line.substr(colon + 2);
        } else if (in_control && line.rfind("  ", 0) == 0 && !last.empty()) {
            fields[last] += "\n" + line.substr(2);
        }
    }
    return fields;
}

TEST(Package, HoldsBothProgramsAndPagesAndNoRelations)
{
    state_dir state;
    package deb = make_package(state);
    if (!deb.skip_why.empty()) GTEST_SKIP() << deb.skip_why;
    ASSERT_FALSE(deb.file.empty());
    const std::string dpkg_deb = find_on_path("dpkg-deb");

    run_result info = run_program({dpkg_deb, "--info", deb.file}, state);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    auto fields = control_fields(info.out);
    EXPECT_EQ(fields["Package"], "vorlix");
    EXPECT_EQ(fields["Version"], VORLIX_VERSION);
    EXPECT_EQ(fields["Architecture"], deb.arch);
    EXPECT_NE(fields["Maintainer"], "");
    // A synopsis line, then an extended description of lines that dpkg shows as they stand.
    const std::string& description = fields["Description"];
    std::size_t first_end = description.find('\n');
    ASSERT_NE(first_end, std::string::npos) << description;
    EXPECT_GT(first_end, 0u);
    std::istringstream extended(description.substr(first_end + 1));
    for (std::string line; std::getline(extended, line);) EXPECT_LE(line.size(), 79u) << line;
    for (const char* relation :
         {"Depends", "Pre-Depends", "Recommends", "Suggests", "Enhances", "Breaks", "Conflicts", "Provides", "Replaces"})
        EXPECT_EQ(fields.count(relation), 0u) << relation << ": " << fields[relation];

    // Every entry: its mode, its owner and its path. Only directories besides the four files.
    run_result contents = run_program({dpkg_deb, "--contents", deb.file}, state);
    ASSERT_EQ(contents.exit_code, 0) << contents.err;
    std::map<std::string, std::string> files; // path, mode
    std::istringstream entries(contents.out);
    for (std::string line; std::getline(entries, line);) {
        std::istringstream entry(line);
        std::string mode, owner, size, date, time, path;
        entry >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        if (mode[0] == 'd') continue;
        files[path] = mode;
    }
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"./usr/bin/tandrel", "-rwxr-xr-x"},
                         {"./usr/bin/vorlix", "-rwxr-xr-x"},
                         {"./usr/share/bash-completion/completions/tandrel", "-rw-r--r--"},
                         {"./usr/share/bash-completion/completions/vorlix", "-rw-r--r--"},
                         {"./usr/share/fish/vendor_completions.d/tandrel.fish", "-rw-r--r--"},
                         {"./usr/share/fish/vendor_completions.d/vorlix.fish", "-rw-r--r--"},
                         {"./usr/share/man/man1/tandrel.1.gz", "-rw-r--r--"},
                         {"./usr/share/man/man1/vorlix.1.gz", "-rw-r--r--"},
                         {"./usr/share/zsh/vendor-completions/_vorlix", "-rw-r--r--"}}));

    // No relations are right only for programs that load nothing: no interpreter, no library.
    const std::string readelf = find_on_path("readelf");
    if (readelf.empty()) return;
    const std::string root = state.scratch() + "/root";
    ASSERT_EQ(run_program({dpkg_deb, "-x", deb.file, root}, state).exit_code, 0);
    for (const char* program : {"/usr/bin/vorlix", "/usr/bin/tandrel"}) {
        run_result headers = run_program({readelf, "-lW", root + program}, state);
        ASSERT_EQ(headers.exit_code, 0) << headers.err;
        EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << program << "\n" << headers.out;
        run_result dynamic = run_program({readelf, "-dW", root + program}, state);
        ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
        EXPECT_EQ(dynamic.out.find("(NEEDED)"), std::string::npos) << program << "\n" << dynamic.out;
    }
}

TEST(Package, WorksUnpackedWithOnlyItsOwnFolderOnPath)
{
    state_dir state;
    package deb = make_package(state);
    if (!deb.skip_why.empty()) GTEST_SKIP() << deb.skip_why;
    ASSERT_FALSE(deb.file.empty());
    const std::string root = state.scratch() + "/root";
    run_result unpack = run_program({find_on_path("dpkg"), "-x", deb.file, root}, state);
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;

    // The fetch of -r starts the tandrel beside vorlix: the package's, there being no other.
    const std::string bin = root + "/usr/bin";
    const std::map<std::string, std::optional<std::string>> only_package = {{"PATH", bin},
                                                                            {"VORLIX_CLIPBOARD", "store"}};
    run_result w = run({bin + "/vorlix", "-w"}, state, {.input = "from the package\r\n", .env = only_package});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(w.err, "");
    run_result r = run({bin + "/vorlix", "-r"}, state, {.stdin_kind = stream_kind::null, .env = only_package});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "from the package\r\n");
    expect_clean(state);

    // The pages as they were packed, compressed, read by man.
    const std::string man = find_on_path("man");
    if (man.empty()) return;
    for (const char* page : {"vorlix.1.gz", "tandrel.1.gz"}) {
        run_result shown = run_program({man, "--warnings=all", "-l", root + "/usr/share/man/man1/" + page}, state,
                                       {.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}});
        EXPECT_EQ(shown.exit_code, 0) << page;
        EXPECT_EQ(shown.err, "") << page;
        EXPECT_NE(shown.out.find("SYNOPSIS"), std::string::npos) << page << "\n" << shown.out;
    }
}

} // namespace
