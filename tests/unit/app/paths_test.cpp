/*
 * Checks how the program picks its directories: the data directory from the XDG variables, a
 * private runtime directory, and resource files. Environment variables and temporary folders steer
 * the choice. RuntimeDirectory asks its callback for a secured directory and keeps the answer;
 * each data directory then gets its own folder inside it, or is used itself where that is not
 * possible. Resource files are looked for in the resource directory when there is an application,
 * and beside the executable with or without one.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.h"
#include "platform/system_paths.h"

using namespace kavro;
using namespace kavro::testing;

TEST(AppDataDir, FollowsXdgDataHomeAndIsCreated) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path / "share").string());
    auto dir = app_data_dir();
    ASSERT_TRUE(dir) << dir.message();
    EXPECT_EQ(*dir, tmp.path / "share" / "com.dorvane.tiko.accelerator");
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(AppDataDir, EmptyOrRelativeXdgValueFallsBackToHome) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path.string());
    // The XDG base directory rules treat an empty value as unset and ignore a relative one, so
    // both lead to .local/share below HOME.
    for (const char* value : {"", "relative/share"}) {
        ScopedEnv data("XDG_DATA_HOME", std::string(value));
        auto dir = app_data_dir();
        ASSERT_TRUE(dir) << dir.message();
        EXPECT_EQ(*dir, tmp.path / ".local/share/com.dorvane.tiko.accelerator") << value;
    }
}

TEST(RuntimeDir, SecuredDirectoryIsPrivateAndLeavesNoProbe) {
    TempDir tmp;
    // An existing directory open to everyone is taken over.
    fs::create_directories(tmp.path / "KAVRO" / "runtime");
    fs::permissions(tmp.path / "KAVRO" / "runtime", fs::perms::all);
    auto dir = secure_runtime_dir_under(tmp.path);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, tmp.path / "KAVRO" / "runtime");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so a leftover special
    // bit would fail too, not just access for others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(*dir / ".acl-check"));
}

TEST(RuntimeDir, FailedProbeOrLinkMakesItUnavailable) {
    TempDir tmp;
    // A directory already occupies the name of the probe file, so the probe cannot be written and
    // the runtime directory has to be reported as unavailable.
    fs::create_directories(tmp.path / "a" / "KAVRO" / "runtime" / ".acl-check");
    EXPECT_FALSE(secure_runtime_dir_under(tmp.path / "a"));

    fs::create_directories(tmp.path / "b" / "KAVRO");
    fs::create_directories(tmp.path / "elsewhere");
    // The link leads to an ordinary directory that does exist, yet it must be refused, or runtime
    // files would end up outside the base.
    fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "b" / "KAVRO" / "runtime");
    EXPECT_FALSE(secure_runtime_dir_under(tmp.path / "b"));
}

TEST(RuntimeDir, DecisionIsTakenOnceForTheProcess) {
    TempDir tmp;
    int asked = 0;
    bool available = false;
    // The lambda captures by reference, so the test can change available between calls and count
    // in asked how often the question was put.
    RuntimeDirectory runtime([&]() -> std::optional<fs::path> {
        ++asked;
        if (!available) return std::nullopt;
        return tmp.path / "secured";
    });
    auto fallback = tmp.path / "data" / "app";
    // The first call settles the matter: the callback has nothing to offer, so the fallback is
    // created and returned.
    EXPECT_EQ(runtime.get_or(fallback), fallback);
    EXPECT_TRUE(fs::is_directory(fallback));
    available = true;  // a later call would now succeed, but the decision stands
    EXPECT_EQ(runtime.get_or(fallback), fallback);
    EXPECT_EQ(asked, 1);
}

TEST(RuntimeDir, EachDataDirectoryHasItsOwnPrivateFolderThere) {
    TempDir tmp;
    const fs::path secured = tmp.path / "secured";
    fs::create_directories(secured);
    RuntimeDirectory runtime([&]() -> std::optional<fs::path> { return secured; });
    const fs::path alice = tmp.path / "alice" / "data";
    const fs::path bob = tmp.path / "bob" / "data";
    const fs::path alices = runtime.get_or(alice);
    const fs::path bobs = runtime.get_or(bob);
    // The folder name is derived from the data directory, so users who share the secured directory
    // do not meet in one folder.
    EXPECT_EQ(alices, secured / instance_runtime_folder(alice));
    EXPECT_EQ(bobs, secured / instance_runtime_folder(bob));
    EXPECT_NE(alices, bobs);
    // By now the folder exists; asking again must accept it and give the same path.
    EXPECT_EQ(runtime.get_or(alice), alices);
    // The name is the nine characters of "instance-" and sixteen more, 25 in all, however long the
    // data directory's path is.
    EXPECT_EQ(instance_runtime_folder(alice).size(), std::string("instance-").size() + 16);
    for (const fs::path& dir : {alices, bobs}) {
        struct stat st {};
        // lstat does not follow links, so a link in this place would show up as a link and fail
        // the directory check.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    // A link in an instance's place is never followed: that instance uses its data directory.
    const fs::path carol = tmp.path / "carol" / "data";
    fs::create_directories(tmp.path / "elsewhere");
    fs::create_directory_symlink(tmp.path / "elsewhere", secured / instance_runtime_folder(carol));
    // Only this instance falls back; the secured directory itself stays in use for the others.
    EXPECT_EQ(runtime.get_or(carol), carol);
    EXPECT_TRUE(fs::is_directory(carol));
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
}

TEST(RuntimeDir, BaseIsTheMachinesUnlessOverriddenForTests) {
    {
        ScopedEnv base("KAVRO_RUNTIME_BASE", std::nullopt);
        EXPECT_EQ(runtime_dir_base(), fs::path("/var/lib"));
    }
    ScopedEnv base("KAVRO_RUNTIME_BASE", std::string("/tmp/x"));
    EXPECT_EQ(runtime_dir_base(), fs::path("/tmp/x"));
}

// The order of the members matters: resources_ has to exist before resource_env_ takes its path.
// The AppFixture part is built before both, so its constructor runs before the variable is set.
class ResourceFiles : public AppFixture {
  protected:
    ResourceFiles() : resource_env_("KAVRO_RESOURCE_DIR", resources_.path.string()) {}
    TempDir resources_{"res"};
    ScopedEnv resource_env_;
};

TEST_F(ResourceFiles, ResourceDirectoryFirstThenBesideTheExecutable) {
    write_file(resources_.path / "route-rules" / "domestic-domains.json", "{}");
    auto found = resolve_resource_file(ctx(), "route-rules/domestic-domains.json");
    ASSERT_TRUE(found) << found.message();
    EXPECT_EQ(*found, resources_.path / "route-rules" / "domestic-domains.json");
    // With an application, both lookups must agree on the file.
    EXPECT_EQ(*find_config_file(&ctx(), "route-rules/domestic-domains.json"), *found);

    auto missing = resolve_resource_file(ctx(), "app-config.json");
    EXPECT_EQ(missing.message(), "找不到资源文件：app-config.json");

    // Without an application the resource directory is never looked into.
    EXPECT_EQ(find_config_file(nullptr, "route-rules/domestic-domains.json").message(),
              "找不到资源文件：route-rules/domestic-domains.json");

    // A file beside the executable is found with and without an application.
    auto exe = current_executable_path();
    ASSERT_TRUE(exe);
    // The executable's folder is shared by every run of this test program, so the process id keeps
    // parallel runs from using the same name.
    const std::string name = "kavro-beside-" + std::to_string(::getpid()) + ".json";
    write_file(exe->parent_path() / name, "{}");
    EXPECT_EQ(*find_config_file(nullptr, name), exe->parent_path() / name);
    EXPECT_EQ(*find_config_file(&ctx(), name), exe->parent_path() / name);
    // This folder is not a TempDir, so the file has to be removed by hand.
    fs::remove(exe->parent_path() / name);
}
