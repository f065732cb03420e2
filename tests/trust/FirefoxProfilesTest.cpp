// Finding the user's Firefox profiles from the profiles.ini files of both usual folders.
#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "service/FirefoxProfiles.h"
#include "tests/trust/TestSupport.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using trust_test::TempDir;

using trust_test::Write;

TEST(FirefoxProfilesTest, RootsFollowXdgConfigHomeTheOlderFolderTheSnapAndTheFlatpak) {
  std::vector<std::pair<std::string, FirefoxInstall>> roots;
  for (const auto& [dir, install] : FirefoxProfileRoots("/home/u", "/cfg")) roots.emplace_back(dir.string(), install);
  const std::vector<std::pair<std::string, FirefoxInstall>> expected = {
      {"/cfg/mozilla/firefox", FirefoxInstall::kSystem},
      {"/home/u/.mozilla/firefox", FirefoxInstall::kSystem},
      {"/home/u/snap/firefox/common/.mozilla/firefox", FirefoxInstall::kSnap},
      {"/home/u/.var/app/org.mozilla.firefox/.mozilla/firefox", FirefoxInstall::kFlatpak},
      {"/home/u/.var/app/org.mozilla.firefox/config/mozilla/firefox", FirefoxInstall::kFlatpak},
  };
  EXPECT_EQ(roots, expected);
}

struct ProfilesCase {
  const char* label;
  const char* newIni;                      // under $XDG_CONFIG_HOME/mozilla/firefox (nullptr: no file)
  const char* oldIni;                      // under ~/.mozilla/firefox (nullptr: no file)
  std::vector<std::string> folders;        // folders made before the search (relative to HOME)
  std::vector<std::string> expectedNames;  // in order
};

TEST(FirefoxProfilesTest, ProfilesListedInEitherFileAreFoundOnce) {
  const ProfilesCase cases[] = {
      {"no file", nullptr, nullptr, {}, {}},
      {"new location, relative path",
       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-"
       "esr\nDefault=1\n",
       nullptr,
       {"cfg/mozilla/firefox/abcd.default-esr"},
       {"default-esr"}},
      {"old location, IsRelative absent means relative",
       nullptr,
       "[Profile0]\nName=old\nPath=x1.default\n",
       {".mozilla/firefox/x1.default"},
       {"old"}},
      {"both locations, install sections ignored",
       "[Install4F96D1932A9F858E]\nDefault=p1\nLocked=1\n[Profile0]\nName=one\nIsRelative=1\nPath=p1\n",
       "[Profile0]\nName=two\nIsRelative=1\nPath=p2\n",
       {"cfg/mozilla/firefox/p1", ".mozilla/firefox/p2"},
       {"one", "two"}},
      {"folder missing is skipped, CRLF lines",
       "[Profile0]\r\nName=gone\r\nPath=nothere\r\n[Profile1]\r\nName=here\r\nPath=p\r\n",
       nullptr,
       {"cfg/mozilla/firefox/p"},
       {"here"}},
      {"same folder twice is given once",
       "[Profile0]\nName=a\nPath=p\n[Profile1]\nName=b\nIsRelative=0\nPath=@HOME@/cfg/mozilla/firefox/p\n",
       nullptr,
       {"cfg/mozilla/firefox/p"},
       {"a"}},
      {"section without a path",
       "[Profile0]\nName=nopath\n[General]\nPath=p\n",
       nullptr,
       {"cfg/mozilla/firefox/p"},
       {}},
      {"UTF-8 byte-order mark before the first section",
       "\xEF\xBB\xBF[Profile0]\nName=marked\nPath=p\n",
       "\xEF\xBB\xBF[Profile0]\r\nName=old-marked\r\nPath=q\r\n",
       {"cfg/mozilla/firefox/p", ".mozilla/firefox/q"},
       {"marked", "old-marked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    auto expand = [&](std::string text) {
      for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@"))
        text.replace(at, 6, home.path().string());
      return text;
    };
    if (c.newIni != nullptr) Write(home.path() / "cfg/mozilla/firefox/profiles.ini", expand(c.newIni));
    if (c.oldIni != nullptr) Write(home.path() / ".mozilla/firefox/profiles.ini", expand(c.oldIni));
    for (const auto& folder : c.folders) fs::create_directories(home.path() / folder);
    std::vector<std::string> names;
    for (const auto& profile : FindFirefoxProfiles(home.path(), home.path() / "cfg")) {
      names.push_back(profile.name);
      EXPECT_TRUE(profile.dir.is_absolute());
      EXPECT_FALSE(profile.hasDatabase);
    }
    EXPECT_EQ(names, c.expectedNames);
  }
}

TEST(FirefoxProfilesTest, AProfilesIniLargerThanOneMebibyteIsNotReadAndIsLogged) {
  struct SizeCase {
    const char* label;
    std::uintmax_t size;  // the file is a valid profiles.ini padded (comment or trailing zeros) to this
    bool read;
  };
  const SizeCase cases[] = {
      {"exactly 1 MiB", 1048576, true},
      {"one byte more", 1048577, false},
      {"300 MB (sparse)", 300'000'000, false},
  };
  const std::string ini = "[Profile0]\nName=big\nPath=p\n;";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const fs::path file = home.path() / ".mozilla/firefox/profiles.ini";
    fs::create_directories(home.path() / ".mozilla/firefox/p");
    if (c.size <= 2 * 1048576) {
      Write(file, ini + std::string(c.size - ini.size() - 1, 'x') + "\n");
    } else {
      Write(file, ini + "\n");
      fs::resize_file(file, c.size);
    }
    ASSERT_EQ(fs::file_size(file), c.size);
    ::testing::internal::CaptureStderr();
    const auto profiles = FindFirefoxProfiles(home.path(), home.path() / "cfg");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(profiles.size(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(file.string() + " is larger than the limit of 1048576 bytes"), std::string::npos) << logged;
    }
  }
}

TEST(FirefoxProfilesTest, AProfileWithCert9HasADatabase) {
  TempDir home;
  Write(home.path() / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=used\nPath=u\n");
  Write(home.path() / ".mozilla/firefox/u/cert9.db", "");
  const auto profiles = FindFirefoxProfiles(home.path(), home.path() / "cfg");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].hasDatabase);
  EXPECT_EQ(profiles[0].dir, fs::canonical(home.path() / ".mozilla/firefox/u"));
}

}  // namespace
}  // namespace kx
