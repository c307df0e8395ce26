// The Debian package, made by cpack from this build as dpkg and apt get it: one
// vorlix_<version>_<architecture>.deb with both programs side by side, both pages, the shell
// completions, the copyright file and the changelog, no relation to any other package (the
// programs are static), and programs that work unpacked into a root of their own with nothing
// else on PATH. And the source release as a packager takes it: the tarball holds the tree and
// nothing of a build, and the package built from it with a maintainer's contact passes lintian.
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

// Packs the build whose cpack configuration is given into a folder of the scratch space.
package make_package(const state_dir& state, const std::string& cpack_config = VORLIX_CPACK_CONFIG)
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
    run_result pack = run_program({VORLIX_CPACK, "--config", cpack_config, "-G", "DEB", "-B", out}, state);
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
                         {"./usr/share/doc/vorlix/changelog.gz", "-rw-r--r--"},
                         {"./usr/share/doc/vorlix/copyright", "-rw-r--r--"},
                         {"./usr/share/fish/vendor_completions.d/tandrel.fish", "-rw-r--r--"},
                         {"./usr/share/fish/vendor_completions.d/vorlix.fish", "-rw-r--r--"},
                         {"./usr/share/lintian/overrides/vorlix", "-rw-r--r--"},
                         {"./usr/share/man/man1/tandrel.1.gz", "-rw-r--r--"},
                         {"./usr/share/man/man1/vorlix.1.gz", "-rw-r--r--"},
                         {"./usr/share/zsh/vendor-completions/_vorlix", "-rw-r--r--"}}));

    const std::string root = state.scratch() + "/root";
    ASSERT_EQ(run_program({dpkg_deb, "-x", deb.file, root}, state).exit_code, 0);
    // The copyright file grants what LICENSE grants, word for word, in Debian's format.
    const std::string copyright = read_file(root + "/usr/share/doc/vorlix/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 The vorlix developers\nLicense: Expat\n"), std::string::npos)
        << copyright;
    std::istringstream license(read_file(VORLIX_SOURCE_DIR "/LICENSE"));
    for (std::string line; std::getline(license, line);) {
        if (!line.empty() && line != "MIT License" && line.rfind("Copyright", 0) != 0) {
            EXPECT_NE(copyright.find("\n " + line + "\n"), std::string::npos) << line;
        }
    }
    // The changelog's newest entry is this version, from NEWS.md.
    run_result changelog = run_program({"/bin/sh", "-c", "gzip -dc \"$1\" | head -n 1", "sh",
                                        root + "/usr/share/doc/vorlix/changelog.gz"}, state);
    EXPECT_EQ(changelog.out, "vorlix (" VORLIX_VERSION ") unstable; urgency=medium\n");

    // No relations are right only for programs that load nothing: no interpreter, no library.
    const std::string readelf = find_on_path("readelf");
    if (readelf.empty()) return;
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

// lintian's hints on a package, one a line; "" when it has none. Root is told it should not run
// lintian, on standard error, which is left out.
run_result lintian(const std::string& lintian_path, const std::string& deb, const state_dir& state)
{
    return run_program({lintian_path, "--fail-on", "error,warning", deb}, state);
}

TEST(Package, WithoutAContactLintianFindsOnlyThePlaceholder)
{
    const std::string lintian_path = find_on_path("lintian");
    if (lintian_path.empty()) GTEST_SKIP() << "lintian is not installed";
    state_dir state;
    package deb = make_package(state);
    if (!deb.skip_why.empty()) GTEST_SKIP() << deb.skip_why;
    ASSERT_FALSE(deb.file.empty());
    // The contact is the packager's to give at configure time; until it is, lintian says so, and
    // says nothing else.
    run_result checked = lintian(lintian_path, deb.file, state);
    EXPECT_NE(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("E: vorlix: bogus-mail-host Maintainer vorlix@localhost\n"), std::string::npos)
        << checked.out;
    std::istringstream hints(checked.out);
    for (std::string hint; std::getline(hints, hint);)
        EXPECT_NE(hint.find(" bogus-mail-host"), std::string::npos) << hint;
}

// The files of a tar archive, as tar lists them.
std::set<std::string> tar_listing(const std::string& tarball, const state_dir& state)
{
    run_result listed = run_program({find_on_path("tar"), "-tzf", tarball}, state);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::set<std::string> entries;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.back() != '/') entries.insert(line);
    return entries;
}

TEST(Package, FromTheSourceTarballAPackagerGetsALintianCleanPackage)
{
    if (!VORLIX_PACKAGED_BUILD) GTEST_SKIP() << "a sanitizer build makes no release";
    const std::string cmake = find_on_path("cmake"), tar = find_on_path("tar");
    if (cmake.empty() || tar.empty()) GTEST_SKIP() << "cmake or tar is not on PATH";
    state_dir state;
    const std::string out = state.scratch() + "/source";
    run_result pack = run_program(
        {VORLIX_CPACK, "--config", std::filesystem::path(VORLIX_CPACK_CONFIG).replace_filename("CPackSourceConfig.cmake"),
         "-G", "TGZ", "-B", out},
        state);
    ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
    const std::string top = "vorlix-" VORLIX_VERSION;
    const std::string tarball = out + "/" + top + ".tar.gz";
    ASSERT_EQ(::access(tarball.c_str(), R_OK), 0) << pack.out;

    // One folder named for the release, the tree in it, and nothing of a build or of git.
    std::set<std::string> entries = tar_listing(tarball, state);
    for (const std::string& entry : entries) {
        EXPECT_EQ(entry.rfind(top + "/", 0), 0u) << entry;
        EXPECT_EQ(entry.find("/build/"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("/.git/"), std::string::npos) << entry;
        EXPECT_NE(entry, top + "/.git") << entry;
    }
    for (const char* file : {"LICENSE", "NEWS.md", "README.md", "CMakeLists.txt", "CMakePresets.json",
                             "completions/_vorlix", "man/vorlix.1.in", ".ci/run"})
        EXPECT_EQ(entries.count(top + "/" + file), 1u) << file;
    // Every file that git keeps, where the source is a git checkout.
    const std::string git = find_on_path("git");
    if (!git.empty()) {
        run_result tracked = run_program({git, "-C", VORLIX_SOURCE_DIR, "ls-files"}, state);
        std::istringstream lines(tracked.out);
        for (std::string line; tracked.exit_code == 0 && std::getline(lines, line);) {
            if (::access((VORLIX_SOURCE_DIR "/" + line).c_str(), F_OK) == 0) {
                EXPECT_EQ(entries.count(top + "/" + line), 1u) << line;
            }
        }
    }

    // Unpacked in a fresh folder, built with the release preset, and packed with a contact given
    // as the packager gives it.
    const std::string unpacked = state.scratch() + "/unpacked";
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(run_program({tar, "-xzf", tarball, "-C", unpacked}, state).exit_code, 0);
    const std::string tree = unpacked + "/" + top;
    run_options building = {.env = {{"CMAKE_BUILD_PARALLEL_LEVEL", std::nullopt}}};
    run_result configured =
        run_program({cmake, "-S", tree, "--preset", "release", "-DVORLIX_PACKAGE_CONTACT=Ann Packager <ann@example.org>"},
                    state, building);
    ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
    building.timeout = std::chrono::milliseconds(300000);
    run_result built = test_support::run({cmake, "--build", tree + "/build/release", "-j", "4"}, state,
                                         {.stdin_kind = stream_kind::null, .timeout = building.timeout});
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    package deb = make_package(state, tree + "/build/release/CPackConfig.cmake");
    if (!deb.skip_why.empty()) GTEST_SKIP() << deb.skip_why;
    ASSERT_FALSE(deb.file.empty());

    const std::string lintian_path = find_on_path("lintian");
    if (lintian_path.empty()) GTEST_SKIP() << "lintian is not installed";
    run_result checked = lintian(lintian_path, deb.file, state);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "");
}

} // namespace
