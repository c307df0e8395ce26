// The installed layout: both programs side by side in <prefix>/bin, where vorlix finds its
// server without any help from PATH, their pages in <prefix>/share/man/man1, the completions
// where each shell looks in a prefix of the user's, and the copyright file and changelog in
// <prefix>/share/doc/vorlix. What only a Debian system reads (the zsh folder Debian adds to
// fpath, lintian's overrides) goes only into /usr, as the package has it.
#include "e2e_runs.hpp"
#include "outside_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace test_support;
using namespace e2e_runs;
using outside_programs::find_on_path;

namespace {

TEST(Install, ProgramsLandSideBySideAndFindEachOther)
{
    const std::string cmake = find_on_path("cmake");
    if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
    const std::string build = std::filesystem::path(bin_dir()).parent_path().string();
    if (::access((build + "/cmake_install.cmake").c_str(), R_OK) != 0) GTEST_SKIP() << "no install script in " << build;

    state_dir state;
    const std::string prefix = state.scratch() + "/prefix";
    run_result install = run({cmake, "--install", build, "--prefix", prefix}, state,
                             {.stdin_kind = stream_kind::null, .timeout = std::chrono::milliseconds(120000)});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    std::vector<std::string> installed;
    for (const auto& entry : std::filesystem::directory_iterator(prefix + "/bin"))
        installed.push_back(entry.path().filename().string());
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, (std::vector<std::string>{"tandrel", "vorlix"}));
    for (const char* program : {"/bin/vorlix", "/bin/tandrel"})
        EXPECT_EQ(::access((prefix + program).c_str(), X_OK), 0) << program;

    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(prefix + "/share/man/man1"))
        pages.push_back(entry.path().filename().string());
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"tandrel.1.gz", "vorlix.1.gz"}));

    std::vector<std::string> shared;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix + "/share"))
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "man1")
            shared.push_back(std::filesystem::relative(entry.path(), prefix + "/share").string());
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"bash-completion/completions/tandrel", "bash-completion/completions/vorlix",
                                                "doc/vorlix/changelog.gz", "doc/vorlix/copyright",
                                                "fish/vendor_completions.d/tandrel.fish",
                                                "fish/vendor_completions.d/vorlix.fish", "zsh/site-functions/_vorlix"}));

    // With nothing on PATH, the only tandrel to be found is the one beside the installed vorlix.
    const run_options no_path = {.input = "installed\n", .env = {{"PATH", "/nonexistent"}}};
    run_result w = run({prefix + "/bin/vorlix", "-w"}, state, no_path);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    run_result r = run({prefix + "/bin/vorlix", "-r"}, state,
                       {.stdin_kind = stream_kind::null, .env = {{"PATH", "/nonexistent"}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "installed\n");
    expect_clean(state);
}

} // namespace
