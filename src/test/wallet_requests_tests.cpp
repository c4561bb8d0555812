// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <key_io.h>
#include <node/context.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/fake_signer.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/wallet_requests.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet_requests_tests {
namespace {

using wallet::CWallet;
using wallet::DatabaseStatus;

/** The names in a directory, sorted. */
std::set<std::string> Entries(const fs::path& dir)
{
    // The listing does not go below subdirectories, so comparing two results shows an entry added
    // or removed at the top level, not a change inside one.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(fs::PathToString(entry.path().filename()));
    return names;
}

// Replaces the content of an existing file. The parent directory has to be there already, and the
// stream closes on return, so a caller can read the file right after.
void WriteFile(const fs::path& path, const std::string& text)
{
    // Binary mode keeps the bytes as given on platforms that would otherwise translate line ends.
    std::ofstream out{path, std::ios::binary};
    out << text;
}

/** Runs work on a thread of its own that stops at its first progress message (a load's or a
 *  creation's "Loading wallet…") until Release(), so that a test can act while it is held there. */
class HeldAtProgressMessage
{
public:
    // The message hook is connected before the thread starts, because m_pause is declared ahead of
    // m_thread. The other way round, quick work could pass its message before anyone listened.
    explicit HeldAtProgressMessage(std::function<void()> work)
        : m_pause{g_ui_notifier.InitMessage_connect([this](const std::string&) {
              // exchange() hands the old value to exactly one caller, so the first message takes
              // the hook and later ones pass straight through. That lets a test run a second load
              // or creation on its own thread while the first is held, and keeps m_inside from
              // being set twice, which would throw.
              if (!m_hooked.exchange(false)) return;
              // Signalled before the wait below, so that Reached() can return while the work is
              // still held.
              m_inside.set_value();
              m_released_future.wait();
          })},
          m_thread{std::move(work)} {}
    // Releasing and joining here covers a test that leaves early through a failed assertion:
    // destroying a std::thread that is still joinable would end the process, and joining without
    // the release would hang on the waiting hook.
    ~HeldAtProgressMessage() { Join(); }
    HeldAtProgressMessage(const HeldAtProgressMessage&) = delete;
    HeldAtProgressMessage& operator=(const HeldAtProgressMessage&) = delete;

    /** Whether the work got to its message and waits there; if not, it has ended by itself (joined). */
    bool Reached()
    {
        // Nothing but the hook sets m_inside, so work that ends without a message uses up the
        // whole 60 seconds before this gives up. Join() then releases the hook as well, so a
        // message that comes late is not held.
        if (m_inside_future.wait_for(std::chrono::seconds{60}) == std::future_status::ready) return true;
        Join();
        return false;
    }
    /** Lets the work go on, and waits for its end. */
    void Join()
    {
        // Tests call this directly and the destructor calls it again. The flag makes the second
        // call harmless, as setting the same promise twice throws.
        if (!m_released) {
            m_released = true;
            m_release.set_value();
        }
        // After the first join the thread is no longer joinable, and joining it again would throw.
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // The promises, futures and flags stand before m_pause and m_thread because the hook uses
    // them. Members are built in this order and destroyed in reverse, so they are ready before the
    // first message and outlive the connection.
    std::promise<void> m_inside;
    std::future<void> m_inside_future{m_inside.get_future()};
    std::promise<void> m_release;
    std::shared_future<void> m_released_future{m_release.get_future().share()};
    bool m_released{false};
    // True until the first message has been taken. It is atomic because messages can arrive from
    // the held thread and from the test's own thread at once.
    std::atomic<bool> m_hooked{true};
    // Disconnects when destroyed, so that no later message calls a hook whose captured this is
    // gone.
    boost::signals2::scoped_connection m_pause;
    // Kept as the last member: the work starts as soon as this is built, and by then everything it
    // can touch has to exist.
    std::thread m_thread;
};

/** A node with a data directory for its settings, and a wallets directory whose name needs quoting. */
class RequestTest : public ::testing::Test, public WalletRequestFixture
{
protected:
    // The two blocks count in later heights: RoundTripThroughUnloadAndLoad mines 3 and 101 more
    // and expects height 106. In messages that quote the directory, the quotation mark and the
    // ampersand each get an ampersand in front, as ResolveWalletPath spells out.
    RequestTest() : WalletRequestFixture{/*blocks=*/2, "wal\"l&ets"} {}
};

TEST_F(RequestTest, ResolveWalletPath)
{
    // One entry for each kind of thing a wallet name can lead to: a directory, a file directly in
    // the wallets directory, a file further down, and links to a directory, to a file and to
    // nothing.
    fs::create_directories(wallet_dir / "dir");
    fs::create_directories(wallet_dir / "sub");
    WriteFile(wallet_dir / "file.dat", "x");
    WriteFile(wallet_dir / "sub" / "inner.dat", "x");
    fs::create_directory_symlink(wallet_dir / "dir", wallet_dir / "dirlink");
    fs::create_symlink(wallet_dir / "file.dat", wallet_dir / "filelink");
    // The target is not made, so this link exists while what it names does not.
    fs::create_symlink(wallet_dir / "nowhere", wallet_dir / "danglinglink");

    struct Case {
        std::string name;
        bool accepted;
    };
    // The form of the name matters as well as what it leads to: "file.dat" is accepted as a bare
    // name, while "./file.dat" is refused although it is the same file. A link to a directory
    // passes like a directory, but a link to a regular file does not pass like the file.
    const std::vector<Case> cases{
        {"", true},
        {"missing", true},
        {"new/deeper", true},
        {"dir", true},
        {"dirlink", true},
        {"file.dat", true},
        {"sub/inner.dat", false},
        {"./file.dat", false},
        {"filelink", false},
        {"danglinglink", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<fs::path> path{wallet::ResolveWalletPath(c.name)};
        // Fatal, because the lines below read the path or the error, and each is there in one of
        // the two outcomes only.
        ASSERT_EQ(bool{path}, c.accepted);
        if (c.accepted) {
            // The empty name is handled apart because joining an empty component adds a trailing
            // separator, and the paths are compared as text. "dirlink" is expected back under its
            // own name, not replaced by the directory it points to.
            EXPECT_EQ(fs::PathToString(*path), fs::PathToString(c.name.empty() ? wallet_dir : wallet_dir / fs::PathFromString(c.name)));
            continue;
        }
        const std::string expected{"Invalid -wallet path '" + c.name + "'. -wallet path should point to a directory where wallet.dat and "
                                   "database/log.?????????? files can be stored, a location where such a directory could be created, "
                                   "or (for backwards compatibility) the name of an existing data file in -walletdir (\"" +
                                   fs::PathToString(data_dir.path()) + "/wal&\"l&&ets\")"};
        EXPECT_EQ(util::ErrorString(path).original, expected);
        EXPECT_EQ(util::ErrorString(path).translated, expected);

        // The store opener by name reports it as a bad path.
        wallet::DatabaseOptions options;
        // A fresh options object with nothing required, so that the refusal comes from the name
        // alone. The status and error are the fixture's.
        EXPECT_FALSE(wallet::MakeWalletDatabase(c.name, options, status, error));
        EXPECT_EQ(status, DatabaseStatus::FAILED_BAD_PATH);
        EXPECT_EQ(error.original, expected);
    }
}

TEST_F(RequestTest, ConcurrentLoadsOfOneName)
{
    ASSERT_TRUE(CreateNew("busy", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET));
    // The wallet has to be let go first: while it is loaded it holds its store, and the load below
    // would fail on that instead of waiting at its message.
    Unload(Assert(wallet::GetWallet(context, "busy")));

    // The first load stops at its progress message until the second one has come and gone.
    std::shared_ptr<CWallet> first;
    // Starts as a failure, so that SUCCESS below can have come only from the load itself.
    DatabaseStatus first_status{DatabaseStatus::FAILED_LOAD};
    bilingual_str first_error;
    // The thread writes first, first_status and first_error by reference. They are declared before
    // the loader so that they outlive it, and its results are read after a join, which is what
    // makes reading them from this thread well defined.
    HeldAtProgressMessage loader{[&] {
        std::vector<bilingual_str> first_warnings;
        wallet::DatabaseOptions options;
        first = wallet::LoadWallet(context, "busy", std::nullopt, options, first_status, first_error, first_warnings);
    }};
    // The first load never reaching its message would be its own failure: it then ends by itself.
    if (!loader.Reached()) FAIL() << "the first load did not get to its progress message: " << first_error.original;
    // This load reports through the fixture's status and error, apart from the variables the held
    // load writes. Its own progress message, if it had one, would not be held, as the hook is
    // already taken.
    EXPECT_FALSE(Load("busy"));
    EXPECT_EQ(error.original, "Wallet already loading.");
    EXPECT_EQ(error.translated, "Wallet already loading.");
    // Compared as a number, so that renumbering the enumerators is noticed even if their names
    // stay the same.
    EXPECT_EQ(static_cast<int>(status), 7);
    loader.Join();
    ASSERT_TRUE(first) << first_error.original;
    EXPECT_EQ(first_status, DatabaseStatus::SUCCESS);
    // Exactly one wallet is listed, so the refused load registered nothing.
    EXPECT_EQ(wallet::GetWallets(context), std::vector<std::shared_ptr<CWallet>>{first});

    // Once the first load is over the name is free again: loading the loaded wallet now fails on its
    // store, which the first load holds.
    first.reset();
    // Giving up first dropped the test's reference alone. The context still lists the wallet, so
    // its store stays open and this load meets a different obstacle from the one above.
    EXPECT_FALSE(Load("busy"));
    // rfind() from position 0 can match only at the start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(error.original.rfind("Wallet file verification failed. ", 0), 0U) << error.original;
}

TEST_F(RequestTest, ASecondCreationOfAWalletBeingCreatedIsToldSo)
{
    // The first creation stops at its progress message, its store open under the temporary name, until
    // the others have come and gone.
    std::shared_ptr<CWallet> first;
    DatabaseStatus first_status{DatabaseStatus::FAILED_CREATE};
    bilingual_str first_error;
    HeldAtProgressMessage creator{[&] {
        std::vector<bilingual_str> first_warnings;
        wallet::DatabaseOptions options;
        // A creation called directly has to ask for a new store and give its flags in the options.
        options.require_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
        first = wallet::CreateWallet(context, "made", std::nullopt, options, first_status, first_error, first_warnings);
    }};
    if (!creator.Reached()) FAIL() << "the first creation did not get to its progress message: " << first_error.original;
    // By the same name or another one that leads to the same place, a creation or a load is told so,
    // and nothing the first one made is touched.
    for (const std::string& name : {std::string{"made"}, fs::PathToString(wallet_dir / "made"), std::string{"made/"},
                                    std::string{"./made"}}) {
        // The names are the bare one, the absolute path, one with a trailing separator and one
        // with a leading "./". If creations in progress were told apart by the text of the name,
        // the last three would get past the check.
        SCOPED_TRACE(name);
        EXPECT_FALSE(CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(error.original, "Wallet already being created.");
        // The status is FAILED_LOAD although a creation was asked for, which differs from the
        // FAILED_CREATE that refused arguments give.
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        EXPECT_TRUE(warnings.empty());
        EXPECT_FALSE(Load(name));
        EXPECT_EQ(error.original, "Wallet already being created.");
    }
    // The held creation has its store open under the temporary name and has not yet given it the
    // final one. Finding exactly this state after eight refused requests shows that none of them
    // removed or completed it.
    EXPECT_TRUE(fs::exists(wallet_dir / "made" / "wallet.dat.creating"));
    EXPECT_FALSE(fs::exists(wallet_dir / "made" / "wallet.dat"));
    creator.Join();
    ASSERT_TRUE(first) << first_error.original;
    EXPECT_EQ(first_status, DatabaseStatus::SUCCESS);
    // The store now stands under its final name and the temporary name is gone, so a load can find
    // the wallet from here on.
    EXPECT_TRUE(fs::exists(wallet_dir / "made" / "wallet.dat"));
    EXPECT_FALSE(fs::exists(wallet_dir / "made" / "wallet.dat.creating"));

    // Once it is over, a creation of the name finds the wallet there.
    Unload(std::move(first));
    // The message changes from "already being created" to "already exists", so the mark of a
    // creation in progress was cleared when the first one ended.
    EXPECT_FALSE(CreateNew("made", wallet::WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(error.original.ends_with("Database already exists.")) << error.original;
}

TEST_F(RequestTest, AFailedCreationOrRestoreRemovesEveryDirectoryItMade)
{
    // Directories that were there before stay, and so does everything above them.
    fs::create_directories(wallet_dir / "s");
    // An absolute name leads outside the wallets directory. The clean-up has to work there too,
    // and stop below this directory, which existed before.
    const ::TempDir outside{"tw_wallet_requests_outside"};
    struct Case {
        std::string name;
        //! What is left of the path's first directory (relative to the wallets directory).
        fs::path first;
        bool first_stays;
    };
    // For "p/q/r" none of the three exists, so a failure has to take away r, q and p. For "s/t/u"
    // the directory s was there, so u and t go and s stays, empty.
    const std::vector<Case> cases{
        {"p/q/r", "p", false},
        {"s/t/u", "s", true},
        {fs::PathToString(outside.path() / "a" / "b"), outside.path() / "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A relative first directory is placed under the wallets directory, while the absolute one
        // of the third case stays as it is.
        const fs::path first{fsbridge::AbsPathJoin(wallet_dir, c.first)};
        {
            // The first write fails, as on a full disk, after the directories were made.
            const SQLiteWriteCounter refuse{{1}};
            EXPECT_FALSE(CreateNew(c.name, wallet::WALLET_FLAG_DESCRIPTORS));
        }
        // The refusal ended with the block above, so the restore below fails on its input and not
        // on a refused write.
        EXPECT_NE(error.original.find("disk I/O error"), std::string::npos) << error.original;
        EXPECT_EQ(fs::exists(first), c.first_stays);
        if (c.first_stays) {
            // An s that still exists is not enough: t must be gone from inside it as well.
            EXPECT_TRUE(fs::is_empty(first));
        }

        // A restore of the name from a file that is no wallet leaves none of them either.
        const fs::path junk{data_dir.path() / "junk.dat"};
        // Parentheses select the string constructor that takes a count and a character; braces
        // would be read as a list of characters.
        WriteFile(junk, std::string(8192, '\x5a'));
        // status, error and warnings belong to the fixture and were filled by the creation above,
        // and RestoreWallet is called directly here.
        Reset();
        EXPECT_FALSE(wallet::RestoreWallet(context, junk, c.name, std::nullopt, status, error, warnings));
        EXPECT_EQ(fs::exists(first), c.first_stays) << error.original;
    }

    // A directory that something else has filled meanwhile stays, with those above it.
    const fs::path nested{wallet_dir / "x" / "y" / "z"};
    // The result is the topmost directory that had to be made, here x for x/y/z. It is handed to
    // RemoveMadeDirectories as the mark of how far up the removal may go.
    const fs::path made{wallet::CreateWalletDirectories(nested)};
    EXPECT_EQ(made, wallet_dir / "x");
    // Placed in the middle level, so that z can still be removed while y, and therefore x above
    // it, cannot.
    WriteFile(wallet_dir / "x" / "y" / "theirs", "theirs");
    wallet::RemoveMadeDirectories(nested, made);
    // Listing y checks three things at once: z is gone, the foreign file is untouched, and y
    // itself is still there.
    EXPECT_EQ(Entries(wallet_dir / "x" / "y"), std::set<std::string>{"theirs"});
    // Only the innermost was missing now; then none is.
    EXPECT_EQ(wallet::CreateWalletDirectories(nested), nested);
    // An empty path means that nothing was made, so there is nothing a later clean-up would have
    // to take back.
    EXPECT_TRUE(wallet::CreateWalletDirectories(nested).empty());
}

TEST_F(RequestTest, LoadFailures)
{
    // A name that resolves to nothing loadable: the opener's status is kept.
    EXPECT_FALSE(Load("absent"));
    // The message gets the general verification prefix, but the status stays the specific one, so
    // a caller can tell a missing wallet from other failures.
    EXPECT_EQ(status, DatabaseStatus::FAILED_NOT_FOUND);
    EXPECT_EQ(error.original.rfind("Wallet file verification failed. ", 0), 0U) << error.original;

    // A store that does not load: the creation's message after the loading prefix.
    fs::create_directories(wallet_dir / "new");
    {
        bilingual_str open_error;
        // The store is closed at the end of this block, before the load that has to open it.
        std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(wallet_dir / "new", /*create=*/true, open_error)};
        ASSERT_TRUE(db) << open_error.original;
        // The minimum version is set so high that the load refuses the wallet. The store itself
        // opens normally, which puts the failure in the loading stage and not in the verification
        // before it.
        ASSERT_TRUE(wallet::WalletBatch{*db}.WriteMinVersion(169901));
    }
    EXPECT_FALSE(Load("new"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(error.original, "Wallet loading failed. Error loading " + fs::PathToString(wallet_dir / "new" / "wallet.dat") +
                                  ": Wallet requires newer version of Tarnwick");
    EXPECT_TRUE(wallet::GetWallets(context).empty());

    // A load whose writes the disk refuses (the cache upgrade an unlocked wallet makes once): the
    // store's reason, not a damaged wallet; it loads once writes go through again.
    std::shared_ptr<CWallet> w{CreateNew("full", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w) << error.original;
    // Clearing the flag makes the next load do the cache upgrade again. Without it that load might
    // have nothing to write that the hook below could refuse.
    w->UnsetWalletFlag(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED);
    Unload(std::move(w));
    {
        // Returning true makes that point fail. Every other point returns false, so opening and
        // reading go on and the writes alone are refused, until the block ends.
        ScopedSQLiteTestHook full{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::WRITE; }};
        EXPECT_FALSE(Load("full"));
    }
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(error.original, "Wallet loading failed. Error loading " + fs::PathToString(wallet_dir / "full" / "wallet.dat") +
                                  ": a write to the wallet file failed: disk I/O error");
    // The refused writes left the file as loadable as before.
    EXPECT_TRUE(Load("full")) << error.original;
}

TEST_F(RequestTest, CreateChecksArgumentsBeforeTouchingFiles)
{
    using namespace wallet;
    // The name is a label for the failure output. The wallet is called "refused" in each case.
    struct Case {
        std::string name;
        uint64_t flags;
        std::string passphrase;
        std::string error;
    };
    // Each case breaks one rule alone. The second, for instance, does disable private keys, so it
    // cannot be stopped by the rule of the first. The third has descriptors and no signer, which
    // leaves the passphrase as the reason.
    const std::vector<Case> cases{
        {"signer with private keys", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, "",
         "Private keys must be disabled when using an external signer"},
        {"signer without descriptors", WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "",
         "Descriptor support must be enabled when using an external signer"},
        {"passphrase without private keys", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "secret",
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for "
         "wallets with private keys disabled."},
    };
    // Taken before the loop and compared after each case, so that a directory left by any of the
    // refused creations shows up.
    const std::set<std::string> before{Entries(wallet_dir)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CreateNew("refused", c.flags, c.passphrase));
        EXPECT_EQ(status, DatabaseStatus::FAILED_CREATE);
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(error.translated, c.error);
        EXPECT_EQ(Entries(wallet_dir), before);
    }

    // A store that exists already is a verification failure.
    ASSERT_TRUE(CreateNew("twice", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(CreateNew("twice", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
    // An existing store is found when the database is opened, after the argument checks, hence
    // FAILED_VERIFY and not the FAILED_CREATE of the cases above.
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
    EXPECT_EQ(error.original.rfind("Wallet file verification failed. ", 0), 0U) << error.original;

    // A failing creation: the option error after the creation prefix, nothing registered.
    args.ForceString("-addresstype", "legacy");
    // The arguments are in order here, so the creation gets past the early checks and fails on the
    // forced option. That needs a clean-up, unlike the cases above, which touch no files.
    EXPECT_FALSE(CreateNew("badopt", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
    EXPECT_EQ(status, DatabaseStatus::FAILED_CREATE);
    EXPECT_EQ(error.original, "Wallet creation failed. Unknown address type 'legacy'");
    // The one wallet is "twice", which is still loaded.
    EXPECT_EQ(wallet::GetWallets(context).size(), 1U);
    // Nobody had it: it went, so the name is free.
    EXPECT_FALSE(fs::exists(wallet_dir / "badopt"));
}

/** The number of the write at which the new wallet's file took its name (set while a counter runs). */
std::atomic<int> g_writes_at_rename{0};
// Points at a counter local to the test and does not own it. It has to be null again before that
// counter goes out of scope.
const SQLiteWriteCounter* g_rename_counter{nullptr};
// Runs at every durable step while it is registered, and hands the count to the test through the
// globals. If there were several renames, the last one would stand.
void NoteRename(util::DurableStep step, const fs::path&)
{
    if (step == util::DurableStep::RENAME && g_rename_counter != nullptr) g_writes_at_rename = g_rename_counter->Writes();
}

TEST_F(RequestTest, ACreationThatFailsAtAnyWriteLeavesNoWallet)
{
    using namespace wallet;
    // An encrypted creation writes different records, so the whole sweep is done for both kinds.
    for (const std::string passphrase : {"", "pass phrase"}) {
        SCOPED_TRACE(passphrase.empty() ? "unencrypted" : "encrypted");
        // The writes of a whole creation, and how many come before the new file takes its name.
        int writes{0};
        {
            // Built without a list, the counter refuses no write and just counts.
            const SQLiteWriteCounter counter;
            g_rename_counter = &counter;
            // Registered after g_rename_counter is set, so that a rename finds the counter in
            // place.
            util::SetDurableStepObserver(NoteRename);
            // The length of the passphrase goes into the name: "probe0" in the first round and
            // "probe11" in the second, so the rounds do not collide.
            std::shared_ptr<CWallet> probe{CreateNew("probe" + std::to_string(passphrase.size()), WALLET_FLAG_DESCRIPTORS, passphrase)};
            // The observer and the pointer are taken back before the assertion below, which may
            // return from the test and destroy the counter they refer to.
            util::SetDurableStepObserver(nullptr);
            g_rename_counter = nullptr;
            ASSERT_TRUE(probe) << error.original;
            // Read before the unload, so that writes made while closing are not counted as part of
            // the creation.
            writes = counter.Writes();
            Unload(std::move(probe));
        }
        const int before_rename{g_writes_at_rename.load()};
        // Keeps the sweep from proving little: with a tiny count, hardly any refusal would fall
        // before the rename.
        ASSERT_GT(before_rename, 20);

        // Write n of a creation is refused, for n from the first write to the last that the probe
        // made. Every round uses a fresh name, such as "w0_1" or "w11_1", so nothing left by one
        // can influence the next.
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n));
            const std::string name{"w" + std::to_string(passphrase.size()) + "_" + std::to_string(n)};
            // Declared outside the block below, so that the wallet can be examined once writes are
            // allowed again.
            std::shared_ptr<CWallet> w;
            {
                const SQLiteWriteCounter refuse{{n}};
                w = CreateNew(name, WALLET_FLAG_DESCRIPTORS, passphrase);
            }
            // Up to the rename a refused write has to fail the creation. After it both results are
            // allowed: the wallet is complete, or the creation failed and removed everything. A
            // wallet that is there in part is accepted in neither branch.
            if (n <= before_rename) {
                EXPECT_FALSE(w);
            }
            if (w) {
                // A write after the wallet was whole: it is there, and loads again as it was made.
                EXPECT_EQ(w->IsCrypted(), !passphrase.empty());
                // Six active managers is the full set, the same number an undisturbed creation
                // gets in the other tests.
                EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetActiveScriptPubKeyMans().size()), 6U);
                Unload(std::move(w));
                // Loading from the file shows that the refused write did not leave the stored
                // wallet behind the one in memory.
                w = Load(name);
                ASSERT_TRUE(w) << error.original;
                Unload(std::move(w));
                continue;
            }
            // Failed: nothing of it is left, and it says so.
            EXPECT_NE(status, DatabaseStatus::SUCCESS);
            EXPECT_NE(error.original.find("disk I/O error"), std::string::npos) << error.original;
            // The wallet's directory has to be gone too, not just the file in it.
            EXPECT_FALSE(fs::exists(wallet_dir / name)) << error.original;
            EXPECT_FALSE(wallet::GetWallet(context, name));
            EXPECT_FALSE(Load(name));
            // Not found, and not a failed load: there is no damaged file for the load to stumble
            // over.
            EXPECT_EQ(status, DatabaseStatus::FAILED_NOT_FOUND);
            // The name is free: the creation can be made again (here once per kind of failure).
            if (n == 1 || n == before_rename) {
                w = CreateNew(name, WALLET_FLAG_DESCRIPTORS, passphrase);
                ASSERT_TRUE(w) << error.original;
                // An unfinished file left by the failed attempt would be replaced with a warning,
                // so the absence of warnings is a second check that nothing was left.
                EXPECT_TRUE(warnings.empty());
                Unload(std::move(w));
            }
        }
    }
}

TEST_F(RequestTest, WhatAnUnfinishedCreationLeftIsRefusedByLoadsAndReplacedByCreations)
{
    using namespace wallet;
    // The file a creation builds the wallet in, left with its first records by a kill.
    const fs::path left{wallet_dir / "left"};
    {
        DatabaseOptions options;
        const fs::path file{CreatingWalletFile(left)};
        fs::create_directories(left);
        // Opened directly on the temporary file, so that the record lands there and no wallet.dat
        // comes into being. The store closes with the block, leaving a file that nobody holds.
        SQLiteDatabase db{left, file, options};
        ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS));
    }
    const std::string unfinished{"Wallet file verification failed. Failed to load database path '" + fs::PathToString(left) +
                                 "'. The creation of this wallet did not finish, so there is no wallet to load: create it "
                                 "again, which replaces what the unfinished creation left."};
    EXPECT_FALSE(Load("left"));
    // The unfinished file does not count as a wallet: the load reports that there is none, and
    // does not try to read the records.
    EXPECT_EQ(status, DatabaseStatus::FAILED_NOT_FOUND);
    EXPECT_EQ(error.original, unfinished);

    // While another store holds it (a creation in another process), it is neither replaced nor removed.
    {
        DatabaseOptions options;
        // Keeps the unfinished file open during the attempt below. Together with the success after
        // this block it shows that the holder, not the leftover as such, is the obstacle.
        const SQLiteDatabase holder{left, CreatingWalletFile(left), options};
        EXPECT_FALSE(CreateNew("left", WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
        // Only the start is compared, as the message goes on with the reason the store gave.
        EXPECT_TRUE(error.original.starts_with("Wallet file verification failed. Failed to create database path '" +
                                               fs::PathToString(left) + "'. An unfinished creation left " +
                                               fs::PathToString(CreatingWalletFile(left)) + ", which cannot be replaced: "))
            << error.original;
        EXPECT_TRUE(fs::exists(CreatingWalletFile(left)));
    }

    std::shared_ptr<CWallet> w{CreateNew("left", WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(w) << error.original;
    // The replacement is reported as a warning, because the creation itself succeeded.
    EXPECT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings.at(0).original, "An earlier creation of this wallet did not finish; " + fs::PathToString(CreatingWalletFile(left)) +
                                           ", which it left, was replaced.");
    EXPECT_TRUE(fs::exists(left / "wallet.dat"));
    EXPECT_FALSE(fs::exists(CreatingWalletFile(left)));
    // The leftover held just a flags record, so the full set of managers comes from a complete new
    // setup.
    EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetActiveScriptPubKeyMans().size()), 6U);
}

TEST_F(RequestTest, ACreationNeverWritesThroughALinkPlantedAtItsTemporaryName)
{
    using namespace wallet;
    // Links at the name the creation builds its store under, and at that store's journal: to a file of
    // another wallet, and to a file that does not exist yet. Neither target is opened or made.
    const fs::path victim{wallet_dir / "victim.dat"};
    // Known bytes that are compared after each creation, so that even a small write through the
    // link would show.
    const std::string victim_bytes(4096, '\x5a');
    {
        std::ofstream out{victim, std::ios::binary};
        out << victim_bytes;
    }
    struct Case {
        std::string name;
        bool journal; //!< the link is at the journal's name, not the store's
        bool dangling;
    };
    const std::vector<Case> cases{
        {"link to a file", false, false},
        {"dangling link", false, true},
        {"journal link to a file", true, false},
        {"dangling journal link", true, true},
    };
    // The index keeps the cases apart: the wallets are linked0 to linked3, and the missing targets
    // are made1 and made3.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const std::string name{"linked" + std::to_string(i)};
        const fs::path dir{wallet_dir / name};
        const fs::path target{c.dangling ? wallet_dir / ("made" + std::to_string(i)) : victim};
        // The directory exists beforehand and holds nothing but the link, so the creation has to
        // work in a directory it did not make.
        fs::create_directories(dir);
        // SQLite names its rollback journal after the database file with "-journal" appended, so
        // this link waits where the journal of the temporary store would be opened.
        const fs::path link{c.journal ? fs::PathFromString(fs::PathToString(CreatingWalletFile(dir)) + "-journal") : CreatingWalletFile(dir)};
        fs::create_symlink(target, link);

        std::shared_ptr<CWallet> w{CreateNew(name, WALLET_FLAG_DESCRIPTORS)};
        // The link is no reason to refuse: the creation has to get past it and finish.
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetActiveScriptPubKeyMans().size()), 6U);
        Unload(std::move(w));
        std::error_code ec;
        // symlink_status looks at the link itself. A plain exists() follows it, and would report a
        // dangling link as absent even if it were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link, ec))) << "the link is gone, not followed";
        // Had the link been carried along by the rename, wallet.dat would now be a link and not a
        // regular file.
        EXPECT_EQ(fs::symlink_status(dir / "wallet.dat", ec).type(), fs::file_type::regular);
        if (c.dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target, ec)));
        } else {
            std::ifstream in{victim, std::ios::binary};
            // The stream buffer iterator reads raw bytes and skips no white space, so the
            // comparison covers the whole file.
            const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
            EXPECT_EQ(bytes, victim_bytes);
        }
        w = Load(name);
        ASSERT_TRUE(w) << error.original;
        Unload(std::move(w));
    }
}

TEST_F(RequestTest, AWalletFileWithoutItsKeysIsRefusedNamingIt)
{
    using namespace wallet;
    // Files an unfinished creation of earlier versions left under the wallet's own name.
    struct Case {
        std::string name;
        // No value means that no record is written at all, which differs from writing flags of
        // zero.
        std::optional<uint64_t> flags;
    };
    const std::vector<Case> cases{
        {"no records", std::nullopt},
        {"flags only", WALLET_FLAG_DESCRIPTORS},
        {"flags of an encrypted creation", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_ADDRESS_REUSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name{"old " + c.name};
        {
            bilingual_str open_error;
            // This store is made under the wallet's own file name, unlike the temporary one in the
            // test on unfinished creations. The load therefore opens it and fails at the later
            // stage, with FAILED_LOAD in place of FAILED_NOT_FOUND.
            std::unique_ptr<WalletDatabase> db{OpenTestWalletDatabase(wallet_dir / name, /*create=*/true, open_error)};
            ASSERT_TRUE(db) << open_error.original;
            if (c.flags) {
                ASSERT_TRUE(WalletBatch{*db}.WriteWalletFlags(*c.flags));
            }
        }
        EXPECT_FALSE(Load(name));
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        EXPECT_EQ(error.original, "Wallet loading failed. Error loading " + fs::PathToString(wallet_dir / name / "wallet.dat") +
                                      ": the wallet file holds no keys or descriptors, as its creation did not finish. Move the "
                                      "file away, then create the wallet again.");
        EXPECT_TRUE(wallet::GetWallets(context).empty());
        // Nothing was set up in it (the load notes only the version of the software that read it).
        bilingual_str open_error;
        // Opened without creating, so that a file removed by the failed load would be noticed and
        // not replaced by an empty one.
        std::unique_ptr<WalletDatabase> db{OpenTestWalletDatabase(wallet_dir / name, /*create=*/false, open_error)};
        ASSERT_TRUE(db) << open_error.original;
        std::map<std::string, int> counts{WalletRecordTypeCounts(*db)};
        // Taken out because the load may have written it. Erasing a key that is not there does
        // nothing, so both situations are covered.
        counts.erase(DBKeys::VERSION);
        std::map<std::string, int> expected;
        if (c.flags) expected[DBKeys::FLAGS] = 1;
        // The whole map is compared, so a record of any other type, such as a key or descriptor
        // set up by the load, would fail the test. For "no records" the expected map is empty.
        EXPECT_EQ(counts, expected);
    }
}

TEST_F(RequestTest, CreateWithPassphrase)
{
    using namespace wallet;
    struct Case {
        std::string name;
        uint64_t flags;
        size_t managers;
    };
    const std::vector<Case> cases{
        {"keys", WALLET_FLAG_DESCRIPTORS, 6},
        {"blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CWallet> w{CreateNew(c.name, c.flags, "pass phrase")};
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(status, DatabaseStatus::SUCCESS);
        EXPECT_TRUE(w->IsCrypted());
        // Giving the passphrase at creation does not leave the wallet unlocked: the caller has to
        // unlock it, as the keyed case does below.
        EXPECT_TRUE(w->IsLocked());
        EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetAllScriptPubKeyMans().size()), c.managers);
        // The blank flag, the number of managers and the ability to give out addresses have to
        // agree: six managers go with a cleared flag and addresses, none with a set flag and no
        // addresses.
        EXPECT_EQ(w->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET), c.managers == 0);
        EXPECT_EQ(w->CanGetAddresses(), c.managers != 0);
        // The context holds the same object that the creation returned, not a second one for the
        // same file.
        EXPECT_EQ(wallet::GetWallet(context, c.name), w);
        if (c.managers != 0) {
            // The keys were made encrypted: every manager holds encrypted keys only.
            EXPECT_TRUE(WITH_LOCK(w->cs_wallet, return w->AnyManagerHasCryptedKeys()));
            EXPECT_TRUE(w->Unlock("pass phrase"));
            EXPECT_TRUE(w->GetNewDestination(OutputType::BECH32, ""));
        }
    }
}

TEST_F(RequestTest, CreatingASignerWalletWarnsOfTheDescriptorsLeftInactive)
{
    using namespace wallet;
    // The wallet gets its answers from this object by way of the command set as "-signer". The
    // replies have to be in place before CreateNew, as the creation is what asks for them.
    FakeSigner fake;
    settings.Force("-signer", fake.Command());
    UniValue device{UniValue::VOBJ};
    device.pushKV("fingerprint", "00000001");
    UniValue devices{UniValue::VARR};
    devices.push_back(device);
    fake.ReplyJson("enumerate", devices);
    const std::string xpub{EncodeExtendedPubKey(WalletTestRootKey(0x63).ToExtPubKey())};
    UniValue receive{UniValue::VARR};
    receive.push_back("wpkh(" + xpub + "/0/*)");
    // The descriptor that is expected to stay inactive. It is added beside a wpkh one, so that the
    // result has both an active and an inactive receive descriptor.
    receive.push_back("pkh(" + xpub + "/2/*)");
    UniValue change{UniValue::VARR};
    change.push_back("wpkh(" + xpub + "/1/*)");
    UniValue answer{UniValue::VOBJ};
    answer.pushKV("receive", receive);
    answer.pushKV("internal", change);
    fake.ReplyJson("getdescriptors", answer);

    // All three flags are needed: the argument checks refuse a signer wallet that lacks descriptor
    // support or has private keys enabled.
    const std::shared_ptr<CWallet> w{CreateNew("signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(w) << error.original;
    LOCK(w->cs_wallet);
    std::string key_hash;
    for (ScriptPubKeyMan* spkm : w->GetAllScriptPubKeyMans()) {
        std::string text;
        // The text is read back from the manager, so that the expected warning contains the
        // descriptor as the manager writes it and not as the signer sent it.
        ASSERT_TRUE(Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm))->GetDescriptorString(text, /*priv=*/false));
        // "wpkh(" does not start with "pkh(", so the prefix picks out the inactive descriptor
        // alone.
        if (text.starts_with("pkh(")) key_hash = text;
        EXPECT_EQ(w->IsActiveScriptPubKeyMan(*spkm), !text.starts_with("pkh(")) << text;
    }
    // Fatal, because the next line reads the first warning. If no pkh manager had been made,
    // key_hash would be empty and the text would not match.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].original, "Descriptor " + key_hash + " is not active: its outputs cannot be created on this chain");
}

TEST_F(RequestTest, StartupListFollowsLoadOnStart)
{
    // true puts the name on the startup list. The steps below go through the other two values: no
    // value leaves the list alone, and false takes the name off.
    ASSERT_TRUE(CreateNew("s", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET, "", /*load_on_start=*/true));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(StartupList(), R"(["s"])");
    Unload(Assert(wallet::GetWallet(context, "s")));
    ASSERT_TRUE(Load("s", std::nullopt));
    // Still listed after an unload and a load without a value, so neither of them changed the
    // list.
    EXPECT_EQ(StartupList(), R"(["s"])");
    Unload(Assert(wallet::GetWallet(context, "s")));
    ASSERT_TRUE(Load("s", false));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(StartupList(), "[]");
}

TEST_F(RequestTest, RestoreWallet)
{
    // A backup: the store of a wallet made and let go here.
    ASSERT_TRUE(CreateNew("origin", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET));
    // Kept outside the wallets directory, so that it does not show in the listings of that
    // directory compared below.
    const fs::path backup{data_dir / "backup.dat"};
    ASSERT_TRUE(wallet::GetWallet(context, "origin")->BackupWallet(fs::PathToString(backup)));
    Unload(Assert(wallet::GetWallet(context, "origin")));
    // A backup that is a wallet store but does not load.
    const fs::path too_new{data_dir / "toonew.dat"};
    {
        bilingual_str open_error;
        // The same kind of store as in LoadFailures, with a minimum version that is too high. Its
        // backup opens and copies normally and fails in the load, which is what the clean-up cases
        // need.
        std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(data_dir / "toonew", /*create=*/true, open_error)};
        ASSERT_TRUE(db) << open_error.original;
        ASSERT_TRUE(wallet::WalletBatch{*db}.WriteMinVersion(169901));
        ASSERT_TRUE(db->Backup(fs::PathToString(too_new)));
    }

    // Clears the shared results before each restore, so that every block below judges its own
    // call. No value is passed for the startup list, and the wallet is loaded unless a case says
    // otherwise.
    const auto restore{[&](const fs::path& from, const std::string& name, bool load = true) {
        Reset();
        return wallet::RestoreWallet(context, from, name, std::nullopt, status, error, warnings, load);
    }};

    {
        SCOPED_TRACE("missing backup");
        const std::set<std::string> before{Entries(wallet_dir)};
        EXPECT_FALSE(restore(data_dir / "nothing.dat", "r1"));
        // Compared as a number, so that a change of the enumerator's value is noticed.
        EXPECT_EQ(static_cast<int>(status), 10);
        EXPECT_EQ(error.original, "Backup file does not exist");
        // The backup is looked for before any directory is made, so r1 does not appear.
        EXPECT_EQ(Entries(wallet_dir), before);
    }
    {
        SCOPED_TRACE("restored into a new directory and loaded");
        std::shared_ptr<CWallet> w{restore(backup, "r2")};
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(wallet::GetWallet(context, "r2"), w);
        EXPECT_TRUE(fs::exists(wallet_dir / "r2" / "wallet.dat"));
    }
    {
        SCOPED_TRACE("a wallet file is there already");
        // The backup itself is good, so the file already in r2 is the sole reason for the refusal.
        // It must survive, as a clean-up after a failed restore would otherwise delete an existing
        // wallet.
        EXPECT_FALSE(restore(backup, "r2"));
        EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_EXISTS);
        EXPECT_EQ(error.original, "Failed to restore wallet. Database file exists in '" + fs::PathToString(wallet_dir / "r2" / "wallet.dat") + "'.");
        EXPECT_TRUE(fs::exists(wallet_dir / "r2" / "wallet.dat"));
    }
    {
        SCOPED_TRACE("a file stands where the directory would go");
        WriteFile(wallet_dir / "plain", "x");
        EXPECT_FALSE(restore(backup, "plain"));
        EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_EXISTS);
        // Here the wallet's own path is the file, so the message names that path and not a
        // wallet.dat below it.
        EXPECT_EQ(error.original, "Failed to restore wallet. Database file exists '" + fs::PathToString(wallet_dir / "plain") + "'.");
        EXPECT_TRUE(fs::exists(wallet_dir / "plain"));
    }
    {
        SCOPED_TRACE("an existing directory without a wallet file");
        fs::create_directories(wallet_dir / "r3");
        WriteFile(wallet_dir / "r3" / "notes.txt", "keep");
        ASSERT_TRUE(restore(backup, "r3")) << error.original;
        // An existing directory is accepted as long as it has no wallet file, and what else it
        // holds is kept.
        EXPECT_TRUE(fs::exists(wallet_dir / "r3" / "notes.txt"));
    }
    {
        SCOPED_TRACE("the load fails in an existing directory: only the copied file goes");
        fs::create_directories(wallet_dir / "r4");
        EXPECT_FALSE(restore(too_new, "r4"));
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        EXPECT_EQ(error.original.rfind("Wallet loading failed. ", 0), 0U) << error.original;
        // The restore takes back what it added and no more: it copied the file, but the directory
        // was there before.
        EXPECT_FALSE(fs::exists(wallet_dir / "r4" / "wallet.dat"));
        EXPECT_TRUE(fs::is_directory(wallet_dir / "r4"));
    }
    {
        SCOPED_TRACE("the load fails in a directory made here: it goes too");
        // The counterpart of r4: this directory did not exist, so the restore made it and has to
        // remove it.
        EXPECT_FALSE(restore(too_new, "r5"));
        EXPECT_FALSE(fs::exists(wallet_dir / "r5"));
    }
    {
        SCOPED_TRACE("the load fails and the new directory holds other files by then");
        // Lets the hook act at the first progress message alone.
        std::atomic<bool> hooked{true};
        boost::signals2::scoped_connection drop_file{g_ui_notifier.InitMessage_connect([&](const std::string&) {
            // The message comes after the directory was made and before the load fails, so the
            // extra file appears just in time to meet the clean-up.
            if (hooked.exchange(false)) WriteFile(wallet_dir / "r6" / "other.txt", "x");
        })};
        // Set up before the restore, so that it sees the line the clean-up logs.
        LogCapture log;
        EXPECT_FALSE(restore(too_new, "r6"));
        // The copied wallet file goes even though the directory has to stay because of the other
        // file.
        EXPECT_FALSE(fs::exists(wallet_dir / "r6" / "wallet.dat"));
        EXPECT_TRUE(fs::exists(wallet_dir / "r6" / "other.txt"));
        EXPECT_TRUE(log.Contains("Failed wallet restore: Directory " + fs::PathToString(wallet_dir / "r6") + " is not empty; leaving it alone"));
    }
    {
        SCOPED_TRACE("restored without loading");
        // No wallet is returned although the restore succeeds, as none was loaded. A caller that
        // passes false has to look at the status to learn the outcome.
        EXPECT_FALSE(restore(backup, "r7", /*load=*/false));
        EXPECT_EQ(status, DatabaseStatus::SUCCESS);
        EXPECT_TRUE(error.empty());
        EXPECT_TRUE(fs::exists(wallet_dir / "r7" / "wallet.dat"));
        EXPECT_FALSE(wallet::GetWallet(context, "r7"));
    }
}

TEST_F(RequestTest, RoundTripThroughUnloadAndLoad)
{
    using namespace wallet;
    std::shared_ptr<CWallet> w{CreateNew("trip", WALLET_FLAG_DESCRIPTORS, "pass")};
    ASSERT_TRUE(w) << error.original;
    // Unlocked for the setup and locked again before the first state is taken, since the wallet
    // also comes back locked from the load.
    ASSERT_TRUE(w->Unlock("pass"));
    // This address receives coins and the next one gets just a receive request, so labels,
    // transactions and requests are checked on different entries.
    const CTxDestination paid{*Assert(w->GetNewDestination(OutputType::BECH32, "salary"))};
    const CTxDestination asked{*Assert(w->GetNewDestination(OutputType::MLDSA44, "invoice"))};
    ASSERT_TRUE(node.Mine(3, ScriptForDestination(paid)));
    // Blocks that pay somebody else bury the three before them. Those are at heights 3 to 5 and
    // the tip ends at 106, so the newest of them has 102 confirmations and its coinbase can count
    // as spendable.
    ASSERT_TRUE(node.Mine(101, WalletTestForeignScript(9)));
    // The wallet learns of blocks through notifications. Without this wait the count of
    // transactions below could be read too early.
    node.SyncNotifications();
    w->SetWalletFlag(WALLET_FLAG_AVOID_ADDRESS_REUSE);
    COutPoint locked;
    {
        LOCK(w->cs_wallet);
        ASSERT_EQ(w->mapWallet.size(), 3U);
        locked = COutPoint{w->mapWallet.begin()->first, 0};
        // Handing over a batch gets the coin lock and the request written to the file, which is
        // where the load has to find them again.
        WalletBatch batch{w->GetDatabase()};
        ASSERT_TRUE(w->LockCoin(locked, &batch));
        ASSERT_TRUE(w->SetAddressReceiveRequest(batch, asked, "1", "request"));
    }
    ASSERT_TRUE(w->Lock());

    // The lambda below fills everything but the label, flags and managers. Those are added for the
    // state before the unload, and compared directly with the wallet after the load.
    struct State {
        WalletBalances balance;
        int height;
        uint256 hash;
        size_t txs;
        std::vector<std::string> requests;
        std::vector<COutPoint> locks;
        std::optional<std::string> label;
        uint64_t flags;
        size_t managers;
    };
    const auto state_of{[](CWallet& wallet) {
        State s;
        s.balance = GetBalance(wallet);
        // Taken once for the rest of the lambda, so that height, hash, transactions, requests and
        // locks belong to the same moment.
        LOCK(wallet.cs_wallet);
        s.height = wallet.GetLastBlockHeight();
        s.hash = wallet.GetLastBlockHash();
        s.txs = wallet.mapWallet.size();
        s.requests = wallet.ListAddressReceiveRequests();
        wallet.ListLockedCoins(s.locks);
        return s;
    }};
    State before{state_of(*w)};
    before.label = WITH_LOCK(w->cs_wallet, return Assert(w->FindAddressBookEntry(paid))->label);
    before.flags = w->GetWalletFlags();
    before.managers = WITH_LOCK(w->cs_wallet, return w->GetAllScriptPubKeyMans().size());
    // Without this the comparison of balances could pass on two zeros.
    EXPECT_GT(before.balance.mine_trusted, 0);
    EXPECT_EQ(before.height, 106);

    // The wallet object has to go, so that everything compared below comes from the file.
    Unload(std::move(w));
    w = Load("trip");
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(warnings.empty());
    State after{state_of(*w)};
    EXPECT_EQ(after.balance.mine_trusted, before.balance.mine_trusted);
    EXPECT_EQ(after.balance.mine_immature, before.balance.mine_immature);
    EXPECT_EQ(after.height, before.height);
    // The hash is compared beside the height, because another block at the same height would pass
    // on the height alone.
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.txs, before.txs);
    EXPECT_EQ(after.requests, before.requests);
    EXPECT_EQ(after.locks, before.locks);
    EXPECT_EQ(WITH_LOCK(w->cs_wallet, return Assert(w->FindAddressBookEntry(paid))->label), before.label);
    EXPECT_EQ(w->GetWalletFlags(), before.flags);
    EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetAllScriptPubKeyMans().size()), before.managers);
    EXPECT_TRUE(w->IsCrypted());
    EXPECT_TRUE(w->IsLocked());
    // The wrong passphrase is tried while the wallet is still locked, so its refusal means
    // something. The right one must still work afterwards.
    EXPECT_FALSE(w->Unlock("wrong"));
    EXPECT_TRUE(w->Unlock("pass"));
}

} // namespace
} // namespace wallet_requests_tests
