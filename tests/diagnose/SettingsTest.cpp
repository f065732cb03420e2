// Settings in three layers: built-in defaults, the system-wide file, the user's file. Each case
// writes the two files into temporary folders and checks what a request and LoadLib would meet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "actions/TokenModels.h"
#include "base/Settings.h"
#include "service/RequestIntake.h"
#include "tests/support/ActionHarness.h"
#include "tests/support/SoftHsmToken.h"

namespace {

namespace fs = std::filesystem;

// Creates the folder even when no text is given, so a case without a file still hands the loader
// an existing, empty folder. The temporary stream is destroyed at the end of its statement, which
// flushes and closes the file before a reader opens it.
void Write(const fs::path& dir, const std::optional<std::string>& text) {
  fs::create_directories(dir);
  if (text) std::ofstream(dir / "KestoXHRService.json") << *text;
}

// The system-wide and the user's file, each written when given, read in layers in a fresh folder.
struct LayeredRead {
  // The members below are initialised before this body runs, so both folder paths are ready when
  // the files are written. A rejected file only sets valid to false and fills error; settings
  // keeps what the remaining layers gave.
  LayeredRead(const std::optional<std::string>& systemFile, const std::optional<std::string>& userFile) {
    Write(etc, systemFile);
    Write(user, userFile);
    valid = kx::LoadLayeredSettings(etc, user, settings, &origins, error);
  }
  // The origin a member from "system", "user" or "built-in" reports.
  std::string Origin(const std::string& which) const {
    // The loader reports a file's full path as the origin, so the short words used in the tables
    // are turned into that path here. Every word other than "system" and "user" counts as
    // built-in.
    return which == "system" ? (etc / "KestoXHRService.json").string()
           : which == "user" ? (user / "KestoXHRService.json").string()
                             : std::string("built-in");
  }

  // Must stay declared before etc and user: members are initialised in declaration order, and both
  // paths are built from this one.
  kx::test::TempDir dir;
  const fs::path etc = dir.path() / "etc";
  const fs::path user = dir.path() / "resources";
  kx::DeploymentSettings settings;
  kx::SettingsOrigins origins;
  std::string error;
  bool valid = false;
};

// One row of the table: the two files' contents, then what must follow from them. A row with valid
// set to false still has all its other expectations checked.
struct Case {
  const char* name;
  std::optional<std::string> system;  // /etc/KestoXHRService/KestoXHRService.json
  std::optional<std::string> user;    // the resources folder's KestoXHRService.json
  bool valid;
  const char* referer;  // a page's Referer
  bool refererAllowed;
  const char* hostsFrom;  // "system", "user" or "built-in"
  // nullptr means that neither usable file names a module for eToken; eTokenFrom is then not
  // compared.
  const char* eTokenModule;
  const char* eTokenFrom;
  const char* twcaModule;  // nullptr: the built-in path
};

// Layers merge by member, but a list is replaced whole: with bank.example in the system file and
// only desk.example in the user's, bank.example is refused. The modules object merges by model
// instead, so a user's eToken path leaves the TWCA path of the system file in force.
TEST(LayeredSettings, UserFileOverridesTheSystemFileMemberByMember) {
  const std::string etcHosts = R"({"allowed_referer_hosts": ["127.0.0.1", "localhost", "bank.example"],
                                   "modules": {"eToken": "/opt/etc/libeToken.so", "TWCA": "/opt/etc/libTWCAPKCS11.so"}})";
  const Case cases[] = {
      {"host only in /etc", etcHosts, R"({"key_passphrase": "m7kq4vzt"})", true, "https://bank.example/login", true,
       "system", "/opt/etc/libeToken.so", "system", "/opt/etc/libTWCAPKCS11.so"},
      {"host only in the user's file", etcHosts, R"({"allowed_referer_hosts": ["desk.example"]})", true,
       "https://desk.example/", true, "user", "/opt/etc/libeToken.so", "system", "/opt/etc/libTWCAPKCS11.so"},
      {"the user's list replaces the /etc list", etcHosts, R"({"allowed_referer_hosts": ["desk.example"]})", true,
       "https://bank.example/login", false, "user", "/opt/etc/libeToken.so", "system", "/opt/etc/libTWCAPKCS11.so"},
      {"module path overridden by the user", etcHosts, R"({"modules": {"eToken": "/home/u/libeToken.so"}})", true,
       "http://localhost:8000/", true, "system", "/home/u/libeToken.so", "user", "/opt/etc/libTWCAPKCS11.so"},
      {"no /etc file", std::nullopt, R"({"modules": {"eToken": "/home/u/libeToken.so"}})", true,
       "https://bank.example/", false, "built-in", "/home/u/libeToken.so", "user", nullptr},
      {"an invalid /etc file is left out, the user's still applies", "{not json",
       R"({"allowed_referer_hosts": ["desk.example"]})", false, "https://desk.example/", true, "user", nullptr,
       "built-in", nullptr},
      {"an invalid user file is left out, /etc still applies", etcHosts, R"({"modules": []})", false,
       "https://bank.example/", true, "system", "/opt/etc/libeToken.so", "system", "/opt/etc/libTWCAPKCS11.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayeredRead read(c.system, c.user);
    const kx::DeploymentSettings& settings = read.settings;
    // Not const, because operator[] on the modules map below needs a map it may insert into.
    kx::SettingsOrigins& origins = read.origins;
    EXPECT_EQ(read.valid, c.valid) << read.error;
    if (!c.valid) {
      EXPECT_NE(read.error.find("KestoXHRService.json"), std::string::npos) << read.error;
    }
    EXPECT_EQ(kx::IsAllowedReferer(c.referer, settings.allowedRefererHosts), c.refererAllowed);
    EXPECT_EQ(origins.allowedRefererHosts, read.Origin(c.hostsFrom));
    // Only the first row has a file that sets this member, and it gives the value the other rows
    // expect as the default, so one comparison serves every row.
    EXPECT_EQ(settings.keyPassphrase, "m7kq4vzt");

    // Starts false, so true after the call can only have been set by TokenModulePath. The model is
    // asked for as "etoken" while the files spell it "eToken", so the lookup has to ignore letter
    // case.
    bool fromSettings = false;
    const std::string eToken = kx::TokenModulePath(settings, "etoken", nullptr, &fromSettings);
    if (c.eTokenModule != nullptr) {
      EXPECT_EQ(eToken, c.eTokenModule);
      EXPECT_TRUE(fromSettings);
      EXPECT_EQ(origins.modules["eToken"], read.Origin(c.eTokenFrom));
    } else {
      EXPECT_FALSE(fromSettings);
      // Uses count because operator[] would add the very entry whose absence is checked.
      EXPECT_EQ(origins.modules.count("eToken"), 0u);
    }
    const std::string twca = kx::TokenModulePath(settings, "TWCA", nullptr);
    if (c.twcaModule != nullptr) {
      EXPECT_EQ(twca, c.twcaModule);
    } else {
      // Only the last two parts of the built-in path are compared,
      // KestoXHRService/libTWCAPKCS11.so; the folders before them are left open.
      EXPECT_EQ(fs::path(twca).filename(), "libTWCAPKCS11.so");
      EXPECT_EQ(fs::path(twca).parent_path().filename(), "KestoXHRService");
    }
  }
}

// The text limit of a sign batch: a positive whole number, taken from the later file; any other
// value leaves that file out.
TEST(LayeredSettings, MaxSignTextsIsAPositiveWholeNumber) {
  // The "negative" row shows that a bad value falls back by one layer, not straight to the
  // default: -3 drops the user's file and the 5000 from the system file stays, with that file as
  // its origin.
  const struct {
    const char* name;
    std::optional<std::string> system;
    std::optional<std::string> user;
    bool valid;
    std::size_t limit;
    const char* from;  // "system", "user" or "built-in"
  } cases[] = {
      {"built-in", std::nullopt, std::nullopt, true, 1000, "built-in"},
      {"set in /etc", R"({"max_sign_texts": 5000})", std::nullopt, true, 5000, "system"},
      {"the user's file wins", R"({"max_sign_texts": 5000})", R"({"max_sign_texts": 20})", true, 20, "user"},
      {"zero", std::nullopt, R"({"max_sign_texts": 0})", false, 1000, "built-in"},
      {"negative", R"({"max_sign_texts": 5000})", R"({"max_sign_texts": -3})", false, 5000, "system"},
      {"a fraction", std::nullopt, R"({"max_sign_texts": 2.5})", false, 1000, "built-in"},
      {"text", std::nullopt, R"({"max_sign_texts": "100"})", false, 1000, "built-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LayeredRead read(c.system, c.user);
    EXPECT_EQ(read.valid, c.valid) << read.error;
    if (!c.valid) {
      // The message has to name the offending member, so that the reader of the error knows what
      // to correct.
      EXPECT_NE(read.error.find("max_sign_texts"), std::string::npos) << read.error;
    }
    EXPECT_EQ(read.settings.maxSignTexts, c.limit);
    EXPECT_EQ(read.origins.maxSignTexts, read.Origin(c.from));
  }
}

TEST(LayeredSettings, AModelNamedInAnyLetterCaseIsTakenFromTheLaterFile) {
  struct Spelling {
    const char* system;  // the model name in the system-wide file
    const char* user;    // the model name in the user's file
  };
  // The pairs cover a change of case in either direction, and an all-capitals name followed by a
  // mixed one, so no single spelling can be the only one that works.
  for (const Spelling c : {Spelling{"eToken", "etoken"}, Spelling{"etoken", "eToken"}, Spelling{"ETOKEN", "eToken"}}) {
    SCOPED_TRACE(std::string(c.system) + " then " + c.user);
    kx::test::TempDir dir;
    const fs::path etc = dir.path() / "etc";
    const fs::path user = dir.path() / "resources";
    // The raw strings end and begin inside the quotes around the model name: "eToken" gives
    // {"modules": {"eToken": "/opt/etc/libeToken.so"}}.
    Write(etc, std::string(R"({"modules": {")") + c.system + R"(": "/opt/etc/libeToken.so"}})");
    Write(user, std::string(R"({"modules": {")") + c.user + R"(": "/home/u/libeToken.so"}})");
    kx::DeploymentSettings settings;
    kx::SettingsOrigins origins;
    std::string error;
    ASSERT_TRUE(kx::LoadLayeredSettings(etc, user, settings, &origins, error)) << error;
    for (const char* asked : {"eToken", "etoken", "ETOKEN"}) {
      // Declared anew for each spelling, so that true from an earlier lookup cannot carry over.
      bool fromSettings = false;
      EXPECT_EQ(kx::TokenModulePath(settings, asked, nullptr, &fromSettings), "/home/u/libeToken.so") << asked;
      EXPECT_TRUE(fromSettings);
    }
    // One entry, under the later file's spelling, that file named as its origin.
    using Map = std::map<std::string, std::string>;
    // The parentheses around the map are needed: the preprocessor does not group by braces and
    // would split the macro's arguments at the comma inside them.
    EXPECT_EQ(settings.modules, (Map{{c.user, "/home/u/libeToken.so"}}));
    EXPECT_EQ(origins.modules, (Map{{c.user, (user / "KestoXHRService.json").string()}}));
  }
}

// The limit is inclusive: 1048576 bytes are read, 1048577 are not. A file over it is treated like
// an invalid one, so the system file's bank.example remains.
TEST(LayeredSettings, AUserFileLargerThanOneMebibyteIsLeftOutAndLogged) {
  struct SizeCase {
    const char* label;
    std::uintmax_t size;  // a valid file padded with spaces (or, sparse, zeros) to this size
    bool used;
  };
  const SizeCase cases[] = {
      {"exactly 1 MiB", 1048576, true},
      {"one byte more", 1048577, false},
      {"300 MB (sparse)", 300'000'000, false},
  };
  const std::string json = R"({"allowed_referer_hosts": ["desk.example"]})";
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    kx::test::TempDir dir;
    const fs::path etc = dir.path() / "etc";
    const fs::path user = dir.path() / "resources";
    const fs::path file = user / "KestoXHRService.json";
    Write(etc, R"({"allowed_referer_hosts": ["bank.example"]})");
    // Spaces after the closing brace keep the JSON valid, so size alone decides: the text has 43
    // bytes and gets 1048533 spaces to reach 1 MiB. Above 2 MiB only the short text is written,
    // which avoids building a 300 MB string.
    Write(user, c.size <= 2 * 1048576 ? json + std::string(c.size - json.size(), ' ') : json);
    if (c.size > 2 * 1048576) fs::resize_file(file, c.size);
    ASSERT_EQ(fs::file_size(file), c.size);
    kx::DeploymentSettings settings;
    std::string error;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kx::LoadLayeredSettings(etc, user, settings, nullptr, error), c.used) << error;
    // Ends the capture before the checks, so that their own failure messages are not swallowed.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.allowedRefererHosts, std::vector<std::string>{c.used ? "desk.example" : "bank.example"});
    // Looking for the size message, not just an error, matters for the zero-filled file, which
    // would also fail as JSON if it were parsed.
    const std::string limitText = file.string() + " is larger than the limit of 1048576 bytes";
    if (c.used) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(error.find(limitText), std::string::npos) << error;
      EXPECT_NE(logged.find(limitText), std::string::npos) << logged;
    }
  }
}

constexpr uid_t kNobody = 65534;

// What one layered read gave in a child process running as `reader`: whether it succeeded, the
// module in force for "eToken" and the error text.
struct ReadAs {
  bool valid = false;
  std::string eToken;
  std::string error;
};
ReadAs ReadSettingsAs(uid_t reader, const fs::path& etc, const fs::path& user) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (reader != getuid() && (setresgid(reader, reader, reader) != 0 || setresuid(reader, reader, reader) != 0)) {
      _exit(1);
    }
    kx::DeploymentSettings settings;
    std::string error;
    const bool valid = kx::LoadLayeredSettings(etc, user, settings, nullptr, error);
    const std::string text = std::string(valid ? "1" : "0") + "\n" + settings.modules["eToken"] + "\n" + error;
    [[maybe_unused]] const ssize_t written = write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  ReadAs result;
  std::istringstream lines(text);
  std::string valid;
  std::getline(lines, valid);
  std::getline(lines, result.eToken);
  std::getline(lines, result.error, '\0');
  result.valid = valid == "1";
  return result;
}

// A settings file names the module the agent loads: one that anyone but its owner may write, or
// that another user than the reader or root owns, is not read, and the error names it and why. The
// reader is root or an ordinary user (`nobody`); the system and the user's file are judged alike.
TEST(LayeredSettings, AFileOthersMayChangeIsNotRead) {
  struct FileCase {
    const char* name;
    uid_t reader;
    uid_t owner;
    mode_t mode;
    const char* refusedBecause;  // null: read
  };
  const FileCase cases[] = {
      {"root's own 0644 file", 0, 0, 0644, nullptr},
      {"root reads a file of another user", 0, kNobody, 0644, "it is owned by user id 65534, not by this user (id 0)"},
      {"root's own 0664 file", 0, 0, 0664, "others than its owner may write it (mode 0664)"},
      {"a user's own 0644 file", kNobody, kNobody, 0644, nullptr},
      {"a user's own 0600 file", kNobody, kNobody, 0600, nullptr},
      {"a user's own 0664 file", kNobody, kNobody, 0664, "others than its owner may write it (mode 0664)"},
      {"a user's own 0646 file", kNobody, kNobody, 0646, "others than its owner may write it (mode 0646)"},
      {"a user reads a file of another user", kNobody, 4242, 0644,
       "it is owned by user id 4242, not by this user (id 65534) or root"},
      {"a user reads a root-owned 0644 file", kNobody, 0, 0644, nullptr},
      {"a user reads a root-owned 0666 file", kNobody, 0, 0666, "others than its owner may write it (mode 0666)"},
  };
  for (const bool systemLayer : {false, true}) {
    for (const FileCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (systemLayer ? ", system file" : ", user's file"));
      kx::test::TempDir dir;
      fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
      const fs::path etc = dir.path() / "etc", user = dir.path() / "resources";
      Write(etc, std::nullopt);
      Write(user, std::nullopt);
      const fs::path file = (systemLayer ? etc : user) / "KestoXHRService.json";
      std::ofstream(file) << R"({"modules": {"eToken": "/opt/other/libeToken.so"}})";
      ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      for (const auto& folder : {etc, user}) fs::permissions(folder, static_cast<fs::perms>(0755));
      const ReadAs read = ReadSettingsAs(c.reader, etc, user);
      if (c.refusedBecause == nullptr) {
        EXPECT_TRUE(read.valid) << read.error;
        EXPECT_EQ(read.eToken, "/opt/other/libeToken.so");
      } else {
        EXPECT_FALSE(read.valid);
        EXPECT_EQ(read.eToken, "");
        EXPECT_EQ(read.error, file.string() + " is not read: " + c.refusedBecause);
      }
    }
  }
}

TEST(LayeredSettings, TheSystemFolderCanBePointedElsewhereForTests) {
  kx::test::TempDir dir;
  Write(dir.path() / "etc", R"({"allowed_referer_hosts": ["bank.example"]})");
  // Makes the user's folder without a file, so the system layer shows through.
  Write(dir.path() / "resources", std::nullopt);
  ASSERT_EQ(setenv("KESTO_SYSTEM_SETTINGS_DIR", (dir.path() / "etc").c_str(), 1), 0);
  EXPECT_EQ(kx::SystemSettingsDir(), dir.path() / "etc");
  kx::DeploymentSettings settings;
  std::string error;
  // This call takes no system folder, so it has to find the temporary one through the variable.
  EXPECT_TRUE(kx::LoadDeploymentSettings(dir.path() / "resources", settings, error)) << error;
  EXPECT_EQ(settings.allowedRefererHosts, std::vector<std::string>{"bank.example"});
  // The variable belongs to the whole process and would reach later tests. Only EXPECT checks
  // stand between setting and removing it, and a failed one does not leave the test early. The
  // default folder can be checked only once it is gone.
  unsetenv("KESTO_SYSTEM_SETTINGS_DIR");
  EXPECT_EQ(kx::SystemSettingsDir(), fs::path("/etc/KestoXHRService"));
}

}  // namespace

namespace {

// The system file may lock members: a locked member is the system file's whatever the user's file
// says (and that is noted), an unlocked one keeps the usual merge; only the system file locks.
TEST(LockedSettings, ALockedMemberIsTakenFromTheSystemFileAlone) {
  const std::string etc = R"({"locked": ["allowed_referer_hosts", "modules"],
                              "allowed_referer_hosts": ["bank.example"],
                              "modules": {"eToken": "/opt/etc/libeToken.so"}})";
  const std::string user = R"({"allowed_referer_hosts": ["evil.example"], "max_sign_texts": 20,
                               "modules": {"etoken": "/home/u/libevil.so", "opensc": "/home/u/opensc.so"}})";
  const LayeredRead read(etc, user);
  ASSERT_TRUE(read.valid) << read.error;
  EXPECT_EQ(read.settings.allowedRefererHosts, std::vector<std::string>{"bank.example"});
  EXPECT_EQ(read.origins.allowedRefererHosts, read.Origin("system"));
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(read.settings.modules, (Map{{"eToken", "/opt/etc/libeToken.so"}}));  // no model added either
  EXPECT_EQ(read.settings.maxSignTexts, 20u);                                    // not locked: the user's
  const std::string userFile = read.Origin("user");
  EXPECT_EQ(read.origins.ignored,
            (std::vector<std::string>{"allowed_referer_hosts in " + userFile, "modules in " + userFile}));

  // A user file cannot lock, nor unlock.
  const LayeredRead unlocked(R"({"allowed_referer_hosts": ["bank.example"]})",
                             R"({"locked": ["allowed_referer_hosts"], "allowed_referer_hosts": ["desk.example"]})");
  ASSERT_TRUE(unlocked.valid) << unlocked.error;
  EXPECT_TRUE(unlocked.settings.locked.empty());
  EXPECT_EQ(unlocked.settings.allowedRefererHosts, std::vector<std::string>{"desk.example"});
  EXPECT_EQ(unlocked.origins.ignored, std::vector<std::string>{"locked in " + unlocked.Origin("user")});

  // "locked" names members of the settings; anything else leaves the system file out (and locks nothing).
  for (const char* bad : {R"({"locked": "modules"})", R"({"locked": ["module"]})", R"({"locked": [1]})"}) {
    SCOPED_TRACE(bad);
    const LayeredRead invalid(bad, R"({"allowed_referer_hosts": ["desk.example"]})");
    EXPECT_FALSE(invalid.valid);
    EXPECT_NE(invalid.error.find("locked"), std::string::npos) << invalid.error;
    EXPECT_EQ(invalid.settings.allowedRefererHosts, std::vector<std::string>{"desk.example"});
  }
}

// A module entry {"path", "sha256"} pins the module's contents; LoadLib refuses a file whose
// SHA-256 differs (0x500, naming the model), and loads the file that matches.
TEST(PinnedModules, LoadLibRefusesAModuleFileThatChanged) {
  kx::test::TempDir dir;
  const fs::path module = dir.path() / "libpinned.so";
  fs::copy_file(kx::test::kSoftHsmModule, module);
  // sha256sum's view of the file, independent of the agent's own hashing.
  const std::string command = "sha256sum " + module.string() + " > " + (dir.path() / "sum").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string sum;
  std::ifstream(dir.path() / "sum") >> sum;
  ASSERT_EQ(sum.size(), 64u);

  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "as pinned");
    const std::string pin = changed ? std::string(64, '0') : sum;
    const LayeredRead read(
        R"({"modules": {"eToken": {"path": ")" + module.string() + R"(", "sha256": ")" + pin + R"("}}})", std::nullopt);
    ASSERT_TRUE(read.valid) << read.error;
    EXPECT_EQ(kx::PinnedModuleDigest(read.settings, "ETOKEN"), pin);
    kx::test::ActionHarness harness(read.settings);
    const auto answer = harness.Send("LoadLib", {{"model", "eToken"}});
    if (changed) {
      EXPECT_EQ(answer.code(), "0x500");
      EXPECT_NE(answer.message().find("eToken: module file changed"), std::string::npos) << answer.message();
    } else {
      // Loaded (what the token then answers is SoftHSM's business here).
      EXPECT_EQ(answer.message().find("module file changed"), std::string::npos) << answer.message();
      EXPECT_EQ(harness.session.token().module_path(), module.string());
    }
    harness.session.token().finalize_token(true);
  }
  // A pin that is not a SHA-256 leaves the file out.
  const LayeredRead bad(R"({"modules": {"eToken": {"path": "/x.so", "sha256": "abc"}}})", std::nullopt);
  EXPECT_FALSE(bad.valid);
  EXPECT_NE(bad.error.find("modules.eToken.sha256"), std::string::npos) << bad.error;
}

}  // namespace
