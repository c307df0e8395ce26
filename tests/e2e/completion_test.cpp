// The shell completions as each shell finds them in an installed prefix, with nothing of the
// user's own configuration: bash through bash-completion's loader, zsh through compinit in a
// fresh ZDOTDIR, fish through its vendor folders. Each is asked for the words it offers where a
// user presses Tab: every action letter at first, only -e once an action is given, nothing
// after -h or past the options, and in zsh the values of the variables vorlix reads.
#include "outside_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace test_support;
using outside_programs::find_on_path;
using outside_programs::run_program;

namespace {

using words = std::set<std::string>;

const words every_option = {"-w", "-a", "-p", "-r", "-c", "-x", "-e", "-h"};
const words every_action = {"-w", "-a", "-p", "-r", "-c", "-x"};
const words every_clipboard = {"auto", "store", "wayland", "x11", "tmux", "osc52"};

struct tab_case {
    std::string line; // as typed before Tab
    words offered;
};

// The option letters, the same in every shell.
const std::vector<tab_case> option_cases = {
    {"vorlix -", every_option},
    {"vorlix -w -", {"-e"}},
    {"vorlix -e -", every_action},
    {"vorlix -we -", {}},
    {"vorlix -h -", {}},
    {"vorlix notes.txt -", {}},
    {"vorlix -- -", {}},
};

// Installs this build into a prefix in the scratch folder, or says why not.
std::string install_prefix(const state_dir& state, std::string* skip_why)
{
    const std::string cmake = find_on_path("cmake");
    const std::string build = std::filesystem::path(bin_dir()).parent_path().string();
    if (cmake.empty() || ::access((build + "/cmake_install.cmake").c_str(), R_OK) != 0) {
        *skip_why = "no cmake or no install script in " + build;
        return "";
    }
    const std::string prefix = state.scratch() + "/prefix";
    run_result install = run_program({cmake, "--install", build, "--prefix", prefix}, state);
    EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
    return prefix;
}

// A home of the test's own, so that no configuration of the machine's user takes part.
std::map<std::string, std::optional<std::string>> clean_home(const state_dir& state, const std::string& prefix)
{
    const std::string home = state.scratch() + "/home";
    std::filesystem::create_directories(home);
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_DATA_DIRS", prefix + "/share"},
            {"PATH", prefix + "/bin:/usr/bin:/bin"},
            {"ZDOTDIR", std::nullopt},
            {"BASH_COMPLETION_USER_DIR", std::nullopt},
            {"TERM", "dumb"}};
}

words lines_of(const std::string& text, char field_end = '\n')
{
    words found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(field_end));
        if (!line.empty()) found.insert(line);
    }
    return found;
}

// Asks bash for the words of each line, with the function that `complete -p vorlix` names, as
// readline would call it: the words so far, the one under the cursor last.
const char bash_ask[] = R"(
for line in "$@"; do
    COMP_LINE=$line COMP_POINT=${#line}
    read -ra COMP_WORDS <<< "$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    spec=$(complete -p "${COMP_WORDS[0]}") || exit 1
    function=${spec#*-F } function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "== $line" "${COMPREPLY[@]}"
done
)";

// Splits "== line" headed blocks into the words offered for each line.
std::map<std::string, words> answers(const std::string& out)
{
    std::map<std::string, words> by_line;
    std::string current;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0) {
            current = line.substr(3);
            by_line[current];
        } else if (!line.empty()) {
            by_line[current].insert(line);
        }
    }
    return by_line;
}

TEST(Completion, BashCompletionLoadsBothProgramsAndOffersTheLettersThatFit)
{
    const std::string bash = find_on_path("bash");
    const char loader[] = "/usr/share/bash-completion/bash_completion";
    if (bash.empty() || ::access(loader, R_OK) != 0) GTEST_SKIP() << "bash or bash-completion is not installed";
    state_dir state;
    std::string skip_why;
    const std::string prefix = install_prefix(state, &skip_why);
    if (prefix.empty()) GTEST_SKIP() << skip_why;
    run_options options = {.env = clean_home(state, prefix)};

    // Found by bash-completion's own loader, by the command's name, in the prefix's share folder.
    run_result loaded = run_program(
        {bash, "--norc", "--noprofile", "-c",
         std::string(". ") + loader + "; _completion_loader vorlix; _completion_loader tandrel; complete -p vorlix tandrel"},
        state, options);
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "complete -F _vorlix vorlix\ncomplete -F _tandrel tandrel\n");

    std::vector<tab_case> cases = option_cases;
    // bash completes whole words; zsh and fish offer the letters that may join the word.
    cases.push_back({"vorlix -r", {"-r"}});
    cases.push_back({"vorlix < notes.txt -", every_option});
    cases.push_back({"tandrel ", {}});
    std::vector<std::string> argv_with_loader = {
        bash, "--norc", "--noprofile", "-c",
        std::string(". ") + loader + "; _completion_loader vorlix; _completion_loader tandrel;" + bash_ask, "bash"};
    // Sourced by hand, without bash-completion, the file gives the same words.
    std::vector<std::string> argv_bare = {bash, "--norc", "--noprofile", "-c",
                                          ". " + prefix + "/share/bash-completion/completions/vorlix; . " + prefix +
                                              "/share/bash-completion/completions/tandrel;" + bash_ask,
                                          "bash"};
    for (const tab_case& c : cases) {
        argv_with_loader.push_back(c.line);
        argv_bare.push_back(c.line);
    }
    for (const auto& argv : {argv_with_loader, argv_bare}) {
        run_result asked = run_program(argv, state, options);
        ASSERT_EQ(asked.exit_code, 0) << asked.err;
        auto offered = answers(asked.out);
        for (const tab_case& c : cases)
            EXPECT_EQ(offered[c.line], c.offered) << "bash, " << c.line << (argv == argv_bare ? " (bare)" : "");
    }
}

// Drives an interactive zsh on a pseudo-terminal: types the line and Tab, and prints every
// word that the completion functions hand to compadd, one a line, as "<<word". Tab is bound to
// a widget that completes and then says so, and nothing more is typed until it has: zsh's
// completion gives up early when more input is waiting.
const char zsh_ask[] = R"(
zmodload zsh/zpty || exit 2
zpty z zsh -i
zpty -w z 'PS1=""; compadd() { local -a __h; builtin compadd -O __h "$@"; (( $#__h )) && print -rn -- $'"'"'\n<<'"'"'${(pj:\n<<:)__h}$'"'"'\n'"'"' >&2; builtin compadd "$@"; }'
zpty -w z '__ask() { zle complete-word; print -rn -- $'"'"'\nend-of-completion\n'"'"' >&2; }; zle -N __ask; bindkey "^I" __ask'
zpty -w z 'print -r -- "loaded ${_comps[vorlix]} ${_comps[tandrel]} ${_comps[-value-,VORLIX_CLIPBOARD,-default-]} ${_comps[-value-,VORLIX_RUNTIME_DIR,-default-]}"; print ready-$((6*7))'
zpty -r z out '*ready-42*' || exit 3
print -r -- ${(M)${(f)out//$'\r'/}:#loaded *}
for line in "$@"; do
  zpty -w -n z "$line"$'\t'
  zpty -r z out '*end-of-completion*' || exit 4
  print -r -- "== $line"
  print -rl -- ${${(M)${(f)out//$'\r'/}:#<<*}#<<}
  zpty -w z $'\C-u''print done-$((6*7))'
  zpty -r z out '*done-42*' || exit 5
done
zpty -d z
)";

TEST(Completion, ZshCompinitInAFreshZdotdirFindsBothProgramsAndTheVariables)
{
    const std::string zsh = find_on_path("zsh");
    if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
    state_dir state;
    std::string skip_why;
    const std::string prefix = install_prefix(state, &skip_why);
    if (prefix.empty()) GTEST_SKIP() << skip_why;

    // A prefix other than /usr gets zsh's own folder for them, which the user adds to fpath.
    const std::string zdotdir = state.scratch() + "/zdotdir";
    std::filesystem::create_directories(zdotdir);
    write_file(zdotdir + "/.zshrc",
               "fpath=(" + prefix + "/share/zsh/site-functions $fpath)\n"
               "autoload -Uz compinit && compinit -u -d " + zdotdir + "/.zcompdump\n", 0600);
    std::filesystem::create_directories(state.scratch() + "/dirs/state");
    write_file(state.scratch() + "/dirs/stale", "", 0600);
    auto env = clean_home(state, prefix);
    env["ZDOTDIR"] = zdotdir;

    std::vector<tab_case> cases = option_cases;
    cases.push_back({"vorlix -r", {"-re"}});
    cases.push_back({"VORLIX_CLIPBOARD=", every_clipboard});
    cases.push_back({"export VORLIX_CLIPBOARD=s", {"store"}});
    cases.push_back({"VORLIX_CLIPBOARD=x11 vorlix -", every_option});
    cases.push_back({"tandrel ", {}});
    // Directories only: the folder is offered, the file beside it is not. (The words of the
    // path's leading folders are handed to compadd too.)
    const std::string runtime_dir = "VORLIX_RUNTIME_DIR=" + state.scratch() + "/dirs/st";
    std::vector<std::string> argv = {zsh, "-f", "-c", zsh_ask, "zsh", runtime_dir};
    for (const tab_case& c : cases) argv.push_back(c.line);
    run_result asked = run_program(argv, state, {.env = env});
    ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
    EXPECT_EQ(asked.out.substr(0, asked.out.find('\n')), "loaded _vorlix _vorlix _vorlix _vorlix");
    auto offered = answers(asked.out.substr(asked.out.find('\n') + 1));
    for (const tab_case& c : cases) EXPECT_EQ(offered[c.line], c.offered) << "zsh, " << c.line;
    EXPECT_EQ(offered[runtime_dir].count("state"), 1u) << testing::PrintToString(offered[runtime_dir]);
    EXPECT_EQ(offered[runtime_dir].count("stale"), 0u) << testing::PrintToString(offered[runtime_dir]);
}

TEST(Completion, FishFindsBothProgramsInItsVendorFolder)
{
    const std::string fish = find_on_path("fish");
    if (fish.empty()) GTEST_SKIP() << "fish is not installed";
    state_dir state;
    std::string skip_why;
    const std::string prefix = install_prefix(state, &skip_why);
    if (prefix.empty()) GTEST_SKIP() << skip_why;
    // A file beside the test, which a completion that forgot -f would offer.
    write_file(state.scratch() + "/notes.txt", "", 0600);
    run_options options = {.env = clean_home(state, prefix)};

    std::vector<tab_case> cases = option_cases;
    cases.push_back({"vorlix -r", {"-re"}});
    cases.push_back({"vorlix ", {}});
    cases.push_back({"tandrel ", {}});
    for (const tab_case& c : cases) {
        run_result asked = run_program(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -c \"complete -C '$3'\"", "sh", state.scratch(), fish, c.line}, state,
            options);
        ASSERT_EQ(asked.exit_code, 0) << asked.err;
        EXPECT_EQ(lines_of(asked.out, '\t'), c.offered) << "fish, " << c.line;
    }
    run_result described = run_program({fish, "-c", "complete -C 'vorlix -'"}, state, options);
    EXPECT_NE(described.out.find("-w\tCopy standard input into the clipboard\n"), std::string::npos) << described.out;
}

} // namespace
