/*
 * Pins down how a signed-in account is kept on disk between runs: where the login file lies, what
 * its protected bytes hold, how saving, loading and forgetting fail, and when the session lock
 * beside it is granted. Tests that write files create a LocalAppData first, so that paths resolve
 * into a fresh folder, and they compare exact error texts because the text tells which step
 * refused. Contents that save_login would not write are built with protect and write_bytes.
 * Neighbours of the login file differ from it in extension alone: "partial" for the temporary,
 * "signed-out" for the editor's marker, "playing" for the lock.
 */
#include "accounts/remembered.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

#include "platform/data_protection.h"
#include "platform/sha256.h"
#include "temporary_folder.h"

namespace accounts {
namespace {

const std::string issuer = "https://127.0.0.1:8443/auth/realms/quillmere-game";

// The record starts with persist true, so that a loaded copy with persist false shows the flag
// does not travel through the file. The client id can vary because the file's folder and name
// depend on it.
SavedLogin sample(std::string client_id = "quillmere-launcher") {
    return SavedLogin{issuer, std::move(client_id), "subject-1", "nonce-1", "refresh-token-secret-value", true};
}

// A file that cannot be opened yields an empty string and no error, so a test has to assert that
// the save worked before it reads. Binary mode keeps line-end translation away from the protected
// bytes.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The folders are made here because a fresh LocalAppData has none and a stream does not create
// them. The unnamed stream is closed at the end of the statement, so the bytes are on file when
// this returns.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Puts any plaintext behind valid protection, so that loading gets past decryption and reaches the
// record reader. The string serves as a plain byte container.
std::string protect(const std::string& plain) {
    auto blob = platform::protect_for_user(std::span(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    return std::string(blob->begin(), blob->end());
}

TEST(LoginFilePath, FolderByClientAndNameByIssuerDigest) {
    LocalAppData base;
    struct Case {
        std::string client_id;
        std::string folder;
        std::string name;
    };
    // Names checked against `printf '%s|%s' ISSUER CLIENT | sha256sum | cut -c1-16`.
    const Case cases[] = {
        {"quillmere-launcher", "QuillmereLauncher", "login-61fdb3004c6fda65.bin"},
        {"quillmere-desktop", "QuillmereLauncher", "login-097e059322f86531.bin"},
        {"quillmere-editor", "QuillmereEditor", "login-45a2b9d87d97aaab.bin"},
        {"Quillmere-Editor", "QuillmereLauncher", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::path path = login_file_path(c.client_id, issuer);
        EXPECT_EQ(path.parent_path(), base.path / c.folder) << c.client_id;
        // A case without a name checks the folder alone: "Quillmere-Editor" differs from the
        // editor's id in case only and still lands in the launcher's folder, so the match is
        // case-sensitive.
        if (!c.name.empty()) {
            EXPECT_EQ(path.filename(), c.name) << c.client_id;
        }
    }
}

#ifndef _WIN32
TEST(LoginFilePath, WithoutLocalAppDataLiesInTheUsersDataHome) {
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // The fallback shows only while LOCALAPPDATA is unset. The path is taken before XDG_DATA_HOME
    // is removed again, which keeps the variable from reaching later tests.
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(path.parent_path(), std::filesystem::path("/data/home/QuillmereLauncher"));
}
#endif

TEST(RememberedLogin, RoundTripKeepsFieldsAndClearsPersist) {
    LocalAppData base;
    SavedLogin login = sample();
    ASSERT_TRUE(save_login(login, issuer));
    auto loaded = load_saved_login(login_file_path(login.client_id, issuer));
    ASSERT_TRUE(loaded) << loaded.error();
    // Two layers answer separately: the outer one says whether reading worked, the inner one
    // whether there was a record. Hence the double dereference below.
    ASSERT_TRUE(loaded->has_value());
    const SavedLogin& back = **loaded;
    EXPECT_EQ(back.issuer, login.issuer);
    EXPECT_EQ(back.client_id, login.client_id);
    EXPECT_EQ(back.subject, login.subject);
    EXPECT_EQ(back.nonce, login.nonce);
    EXPECT_EQ(back.refresh_token, login.refresh_token);
    // The stored form has no field for persist, so a caller that wants later renewals saved has to
    // set it again after loading.
    EXPECT_FALSE(back.persist);
}

TEST(RememberedLogin, FileHoldsNoPlaintextAndRestoresToTheCompactForm) {
    LocalAppData base;
    ASSERT_TRUE(save_login(sample(), issuer));
    std::string file = read_bytes(login_file_path("quillmere-launcher", issuer));
    EXPECT_EQ(file.find("refresh-token-secret-value"), std::string::npos);
    EXPECT_EQ(file.find("issuer"), std::string::npos);
    // This goes beneath load_saved_login to get at the stored text itself, so the comparison also
    // fixes the key order, the absence of white space and the absence of persist.
    auto plain = dpapi_transform(std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()),
                                 TransformDirection::restore);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              R"({"issuer":"https://127.0.0.1:8443/auth/realms/quillmere-game","client_id":"quillmere-launcher",)"
              R"("subject":"subject-1","nonce":"nonce-1","refresh_token":"refresh-token-secret-value"})");
}

TEST(RememberedLogin, MissingFileIsNoRecordAndAChangedByteFails) {
    LocalAppData base;
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    // A first start without a file is a normal state: the call succeeds and the inner optional is
    // empty.
    auto none = load_saved_login(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(save_login(sample(), issuer));
    std::string file = read_bytes(path);
    // Flipping a bit is sure to change the byte, whereas writing a fixed value could happen to
    // match what was there.
    file[file.size() / 2] ^= 0x01;
    write_bytes(path, file);
    auto changed = load_saved_login(path);
    ASSERT_FALSE(changed);
    // This text belongs to the restoring step, not to the record reader, so the change is caught
    // before any JSON is parsed. The wording is the same on every platform.
    EXPECT_EQ(changed.error(), "Windows could not protect or restore this login");
}

TEST(RememberedLogin, StrictReaderRefusesAnythingButTheRecord) {
    struct Case {
        const char* json;
        bool valid;
    };
    // The first four cases pass: an object with its five fields in either order, an array of the
    // five values by position, and white space after the end. The size test below relies on the
    // last of these when it pads a record with spaces. Extra, missing, repeated or wrongly typed
    // fields fail, as does anything else before or after the record.
    const Case cases[] = {
        {R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", true},
        {R"({"refresh_token":"r","nonce":"n","subject":"s","client_id":"c","issuer":"i"})", true},
        {R"(["i","c","s","n","r"])", true},
        {"{\"issuer\":\"i\",\"client_id\":\"c\",\"subject\":\"s\",\"nonce\":\"n\",\"refresh_token\":\"r\"} \r\n\t", true},
        {R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":"r","extra":"x"})", false},
        {R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n"})", false},
        {R"({"issuer":"i","issuer":"j","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", false},
        {R"({"issuer":1,"client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", false},
        {R"({"issuer":null,"client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", false},
        {R"({"issuer":["i"],"client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", false},
        {R"(["i","c","s","n"])", false},
        {R"(["i","c","s","n","r","x"])", false},
        {R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"}x)", false},
        {R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"}{})", false},
        {R"({"issuer":"\ud800","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})", false},
        {"\xEF\xBB\xBF[\"i\",\"c\",\"s\",\"n\",\"r\"]", false},
        {R"("just a string")", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto login = deserialize_saved_login(c.json);
        EXPECT_EQ(login.has_value(), c.valid) << c.json;
        if (login) {
            // The second case lists the fields backwards, so a reader that took an object's values
            // by position would swap these two.
            EXPECT_EQ(login->issuer, "i");
            EXPECT_EQ(login->refresh_token, "r");
            EXPECT_FALSE(login->persist);
        }
    }
}

TEST(RememberedLogin, LoaderTurnsEveryReaderFailureIntoOneMessage) {
    LocalAppData base;
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    // The blob restores without error, so the failure comes from the reader, which refuses the
    // number in refresh_token.
    write_bytes(path, protect(R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":1})"));
    auto loaded = load_saved_login(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Invalid saved login");
}

TEST(RememberedLogin, SizeCapIsAppliedBeforeDecryption) {
    LocalAppData base;
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    // At the cap the bytes reach decryption (and fail there); one more byte never does.
    write_bytes(path, std::string(65536, 'x'));
    EXPECT_EQ(load_saved_login(path).error(), "Windows could not protect or restore this login");
    write_bytes(path, std::string(65537, 'x'));
    // The content is the same filler as before, so the changed message shows that the size check,
    // not decryption, refused the longer file.
    EXPECT_EQ(load_saved_login(path).error(), "Invalid saved login");

    std::string padded_json = R"({"issuer":"i","client_id":"c","subject":"s","nonce":"n","refresh_token":"r"})";
#ifdef _WIN32
    // Windows' blob adds a header and cipher padding of its own: a record just within the cap still loads.
    std::size_t overhead = protect(padded_json).size() - padded_json.size() + 16;
    // The spare 16 allow for padding that can differ between the short record measured above and
    // the long one. The assertions below then hold the file between 65473 and 65536 bytes.
    padded_json += std::string(65536 - overhead - padded_json.size(), ' ');
    write_bytes(path, protect(padded_json));
    ASSERT_LE(std::filesystem::file_size(path), 65536u);
    ASSERT_GT(std::filesystem::file_size(path), 65536u - 64);
#else
    // Protection adds 32 bytes here, so the text is padded to 65536 - 32 = 65504 bytes and the
    // file comes out at exactly 65536.
    padded_json += std::string(65536 - 32 - padded_json.size(), ' ');
    write_bytes(path, protect(padded_json));
    ASSERT_EQ(std::filesystem::file_size(path), 65536u);
#endif
    EXPECT_TRUE(load_saved_login(path));
}

TEST(RememberedLogin, UnreadableFileIsAReadFailure) {
    LocalAppData base;
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    // A folder at the file's path exists but cannot be read as a file, which sets this failure
    // apart from a missing record.
    std::filesystem::create_directories(path);
    EXPECT_EQ(load_saved_login(path).error(), "Could not read remembered login");
}

TEST(RememberedLogin, FailedRenameKeepsTheOldFileAndLeavesTheTemporary) {
    LocalAppData base;
    SavedLogin login = sample();
    std::filesystem::path path = login_file_path(login.client_id, issuer);
    // A folder in the login file's place (not empty, so the rename cannot replace it).
    std::filesystem::create_directories(path / "inside");
    // Saving writes the "partial" file first and then renames it over the login file. Just the
    // second step fails here, so the temporary is complete and stays behind.
    auto saved = save_login(login, issuer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not save remembered login");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(path).replace_extension("partial")));
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST(RememberedLogin, FailedSaveLeavesThePreviousLoginUntouched) {
    LocalAppData base;
    SavedLogin login = sample();
    ASSERT_TRUE(save_login(login, issuer));
    std::filesystem::path path = login_file_path(login.client_id, issuer);
    std::string before = read_bytes(path);
    // The temporary's place taken by a folder: the write fails before anything replaces the file.
    std::filesystem::create_directories(std::filesystem::path(path).replace_extension("partial") / "inside");
    // With an unchanged token, a save that did get through might leave the same content and go
    // unnoticed.
    login.refresh_token = "newer";
    EXPECT_EQ(save_login(login, issuer).error(), "Could not save remembered login");
    EXPECT_EQ(read_bytes(path), before);
}

TEST(RememberedLogin, FolderThatCannotBeMadeFailsTheSave) {
    LocalAppData base;
    write_bytes(base.path / "QuillmereLauncher", "a file where the folder belongs");
    // A failure to make the folder has its own text, "Could not save login", distinct from the one
    // for a failed write or rename.
    EXPECT_EQ(save_login(sample(), issuer).error(), "Could not save login");
}

TEST(RememberedLogin, EditorSignedOutMarkerSkipsTheSaveOnlyForTheEditor) {
    LocalAppData base;
    for (const char* client_id : {"quillmere-editor", "quillmere-launcher"}) {
        std::filesystem::path path = login_file_path(client_id, issuer);
        // The marker's existence is what counts, so a folder of that name serves as well as a
        // file. The call makes the login's parent folder too.
        std::filesystem::create_directories(std::filesystem::path(path).replace_extension("signed-out"));
        // A skipped save reports success, so the return value does not tell whether a file was
        // written; the existence check below does.
        ASSERT_TRUE(save_login(sample(client_id), issuer)) << client_id;
        EXPECT_EQ(std::filesystem::exists(path), std::string(client_id) != "quillmere-editor") << client_id;
    }
}

TEST(RememberedLogin, ForgetRemovesOnlyTheLoginFile) {
    LocalAppData base;
    EXPECT_TRUE(forget_launcher_login(issuer));  // nothing there yet
    ASSERT_TRUE(save_login(sample(), issuer));
    // An error and a lock held elsewhere both become an empty optional here, so the assertion
    // passes only with a lock in hand. The call also creates the "playing" file that has to
    // outlast the forgetting.
    ASSERT_TRUE(open_session_lock(issuer).value_or(std::nullopt));
    std::filesystem::path path = login_file_path("quillmere-launcher", issuer);
    ASSERT_TRUE(forget_launcher_login(issuer));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path).replace_extension("playing")));

    // A folder with content resists a plain removal, which makes forgetting fail.
    std::filesystem::create_directories(path / "inside");
    EXPECT_EQ(forget_launcher_login(issuer).error(), "Could not forget this login");
}

#ifndef _WIN32
TEST(SessionLock, HeldByAnotherProcessGivesNoLockAndIsFreeAfterIt) {
    LocalAppData base;
    std::filesystem::path lock_path =
        std::filesystem::path(login_file_path("quillmere-launcher", issuer)).replace_extension("playing");
    std::filesystem::create_directories(lock_path.parent_path());
    write_bytes(lock_path, "kept");

    // The child sends one byte through ready once it has tried the lock, so the parent cannot look
    // too early. No byte goes through release: the child waits in read until the parent closes the
    // write end.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t game = ::fork();
    if (game == 0) {
        // Stands in for the running game: holds the lock until the test lets go.
        ::close(release[1]);
        // The child closed its inherited copy of release's write end first, otherwise its own read
        // would never see the end. held stays alive up to _exit, which runs no destructors, so the
        // lock goes with the process.
        auto held = platform::open_lock_file(lock_path);
        char byte = held ? '1' : '0';
        (void)::write(ready[1], &byte, 1);
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // A '0' would mean that the child got no lock, and the refusal checked next would prove
    // nothing.
    ASSERT_EQ(byte, '1');
    auto refused = open_session_lock(issuer);
    // A held lock is an answer and not an error: the outer result succeeds and the inner optional
    // is empty.
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(*refused);

    ::close(release[1]);
    int status = 0;
    ::waitpid(game, &status, 0);
    // waitpid has returned, so the child and its lock are gone; trying any sooner would race with
    // its exit.
    auto lock = open_session_lock(issuer);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(*lock);
    EXPECT_EQ(read_bytes(lock_path), "kept");  // opened, never truncated
}
#endif

// A lock file that cannot be opened at all is no running game: the message names the file and why.
TEST(SessionLock, AnUnusableLockFileIsAnErrorThatNamesIt) {
    LocalAppData base;
    std::filesystem::path lock_path =
        std::filesystem::path(login_file_path("quillmere-launcher", issuer)).replace_extension("playing");
    std::filesystem::create_directories(lock_path);
    auto lock = open_session_lock(issuer);
    ASSERT_FALSE(lock);
#ifdef _WIN32
    // The reason that follows the path is worded by the system, so only the part before it is
    // compared here.
    EXPECT_TRUE(lock.error().starts_with("Could not open session lock " + lock_path.string() + ": ")) << lock.error();
#else
    EXPECT_EQ(lock.error(), "Could not open session lock " + lock_path.string() + ": Is a directory");
#endif
}

TEST(SessionLock, FolderThatCannotBeMadeFails) {
    LocalAppData base;
    // A plain file takes the folder's name, so the lock file is never reached and the message
    // carries no path.
    write_bytes(base.path / "QuillmereLauncher", "a file where the folder belongs");
    EXPECT_EQ(open_session_lock(issuer).error(), "Could not open session lock");
}

}  // namespace
}  // namespace accounts
