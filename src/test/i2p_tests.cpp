// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <i2p.h>

#include <logging.h>
#include <netbase.h>
#include <test/util/fake_sam.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** A peer address for outgoing connections (any I2P name resolves at the fake bridge). */
CService I2pTestPeer(uint16_t port = 0)
{
    // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in
    // a function that returns one. If the name failed to parse, the test would be marked failed
    // but would still run on with this address.
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial("caepgktmelgd47vxo3xhcfqr4wdvyd77hfcg4ng2snopukspybta.b32.i2p"));
    return CService{addr, port};
}

// Copies byte for byte from the iterators, so zero bytes inside a key survive. That lets keys be
// compared with file contents and searched for in the log.
std::string I2pTestBytes(const i2p::Binary& b) { return std::string(b.begin(), b.end()); }

/** In a child: makes a session with key file args[0] at the bridge listening at args[1] and
 *  listens, which has the bridge make the key that the session then saves; reports first. */
void I2pListenWithNewKey(const std::vector<std::string>& args, const ChildReport& report)
{
    // Nothing in the child triggers this interrupt, so Listen ends by itself or with the kill.
    CThreadInterrupt child_interrupt;
    i2p::sam::Session session{fs::PathFromString(args.at(0)), Proxy{LookupNumeric(args.at(1))}, &child_interrupt};
    // The report must come before Listen, because the key is made inside Listen. From here the
    // parent watches the bridge's list of generated keys to learn when the key has been sent.
    report(1);
    i2p::Connection conn;
    (void)session.Listen(conn);
}
// The string is the name by which KeyWriteKilledLeavesNoFileOrTheWholeKey asks for this part in
// its ChildCall, so the two must stay equal.
const ChildPartRegistration I2P_LISTEN_WITH_NEW_KEY{"I2pSamTest.ListenWithNewKey", &I2pListenWithNewKey};

/**
 * A fake bridge, the log of the i2p category and an interrupt. Every test ends by checking that no
 * private key the bridge made or was given reached the log, in any of its encodings.
 */
class I2pSamTest : public ::testing::Test
{
protected:
    // The tests match "[i2p:debug]" lines, and the key check at the end proves no more than the
    // log it can search.
    void SetUp() override { GetLogger().EnableCategory(VLog::I2P); }

    void TearDown() override
    {
        // gtest calls TearDown before it destroys the fixture, so the bridge and the captured log
        // still exist here. Sessions local to the test body have already gone, so what they logged
        // on closing is searched too.
        CheckNoKeyLogged();
        GetLogger().DisableCategory(VLog::I2P);
    }

    /** Checked for each bridge before it goes, and at the end. */
    void CheckNoKeyLogged()
    {
        const std::string text{capture.Text()};
        // Asks the current bridge alone. A test that replaces the bridge after using it has to
        // call this first, or the old bridge's keys go unchecked.
        for (const std::string& key : bridge->KnownKeys()) {
            // An empty string is found at position 0 of every text, so it would fail the checks
            // below without any leak.
            if (key.empty()) continue;
            // The decoder throws on malformed text, so a known key has to be valid I2P base64 to
            // get past this line.
            const i2p::Binary bytes{i2p::I2PBase64Decode(key)};
            EXPECT_EQ(text.find(key), std::string::npos) << "key logged in I2P base64";
            EXPECT_EQ(text.find(i2p::TranslateI2PBase64(key)), std::string::npos) << "key logged in base64";
            EXPECT_EQ(text.find(HexStr(bytes)), std::string::npos) << "key logged in hex";
            EXPECT_EQ(text.find(I2pTestBytes(bytes)), std::string::npos) << "key logged raw";
        }
    }

    /** Starts a bridge on a UNIX socket instead of TCP. */
    void UseUnixBridge() { bridge = std::make_unique<FakeSamBridge>(/*unix_socket=*/true); }

    // Sessions() holds pairs of id and address in order of creation. at() throws if fewer than i +
    // 1 sessions were made, instead of reading past the end.
    std::string SessionId(size_t i) const { return bridge->Sessions().at(i).first; }

    // Members are destroyed in reverse order, so being declared first makes the capture outlive
    // the bridge.
    LogCapture capture;
    std::unique_ptr<FakeSamBridge> bridge{std::make_unique<FakeSamBridge>()};
    // Sessions keep working with this object through a pointer. They are locals of the test bodies
    // and so end before it does.
    CThreadInterrupt interrupt;
    TempDir dir{"tw_i2p"};
};

/** Reads and writes one line over an established stream (the fake bridge echoes). */
void I2pTestEcho(const Sock& sock, CThreadInterrupt& interrupt)
{
    sock.SendComplete(std::string_view{"ping\n"}, std::chrono::seconds{5}, interrupt);
    // The line comes back without its terminator, hence "ping" and not "ping\n".
    EXPECT_EQ(sock.RecvUntilTerminator('\n', std::chrono::seconds{5}, interrupt, 100), "ping");
}

TEST(I2pEncodingTest, Base64AlphabetSwap)
{
    // The swap goes both ways in one pass: "+" and "-" change places, and so do "/" and "~".
    // Applying it twice therefore gives back the input, and one function serves both directions.
    EXPECT_EQ(i2p::TranslateI2PBase64("a+b/c-d~e"), "a-b~c+d/e");
    EXPECT_EQ(i2p::TranslateI2PBase64(i2p::TranslateI2PBase64("a+b/c-d~e")), "a+b/c-d~e");
    // Padding and letters pass through unchanged.
    EXPECT_EQ(i2p::TranslateI2PBase64("AB=="), "AB==");
    // Standard text with "+" or "/" is not I2P base64; the message shows the text as given.
    for (const std::string bad : {"+~8=", "AB", "A!==", "a-b~c+d/e"}) {
        // The four inputs fail for different reasons: a "+" from the standard alphabet, missing
        // padding, a character in neither alphabet, and a mix that holds "+" and "/".
        try {
            (void)i2p::I2PBase64Decode(bad);
            // Reached only when the decoder accepted the text, since a throw skips it.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "Cannot decode Base64: \"" + bad + "\"");
        }
    }
    // "-" is 62, "~" is 63 and "8" is 60, so the bits are 111110 111111 111100. The first sixteen
    // are 0xfb 0xff, and the two left over are zero.
    EXPECT_EQ(i2p::I2PBase64Decode("-~8="), (i2p::Binary{0xfb, 0xff}));
    // Empty text is valid and gives no bytes, so a check on the key's length has to be made
    // elsewhere.
    EXPECT_EQ(i2p::I2PBase64Decode(""), i2p::Binary{});
}

TEST(I2pEncodingTest, DestinationsMatchIndependentFixtures)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/i2p_destinations.txt"};
    ASSERT_TRUE(in);
    std::string hex, b64, name;
    size_t count{0};
    // Reads three words separated by white space per entry and stops at the first incomplete
    // entry.
    while (in >> hex >> b64 >> name) {
        const i2p::Binary dest{ParseHex(hex)};
        EXPECT_EQ(i2p::I2PBase64Encode(dest), b64);
        EXPECT_EQ(i2p::I2PBase64Decode(b64), dest);
        const CNetAddr addr{i2p::I2PAddressFromDestination(dest)};
        EXPECT_TRUE(addr.IsI2P());
        EXPECT_EQ(addr.ToStringAddr(), name);
        ++count;
    }
    // Without the count, an empty or shortened fixture file would pass with few or no comparisons
    // made.
    EXPECT_EQ(count, 4u);
}

TEST(I2pEncodingTest, ReplyWords)
{
    // One reply packs the awkward cases together: a repeated key, an empty value, a value that
    // contains "=", and a word with no "=" at all.
    const i2p::sam::SamReply r{"NAMING LOOKUP NAME=x", "NAMING REPLY RESULT=OK RESULT=NO VALUE= A=b=c FLAG"};
    EXPECT_EQ(r.line, "NAMING REPLY RESULT=OK RESULT=NO VALUE= A=b=c FLAG");
    EXPECT_EQ(r.request_text, "NAMING LOOKUP NAME=x");
    EXPECT_EQ(r.Value("RESULT"), "OK"); // the first of two equal keys
    EXPECT_EQ(r.Value("VALUE"), "");    // an empty value is a value
    EXPECT_EQ(r.Value("A"), "b=c");     // split at the first "=" only
    EXPECT_TRUE(r.fields.contains("FLAG"));
    // A word without "=" is stored with no value, which differs from "VALUE=" with its empty
    // string. Value() accepts the second and throws for the first.
    EXPECT_FALSE(r.fields.at("FLAG").has_value());
    // A word without a value, an absent key and the leading word of the reply all give the same
    // message.
    for (const std::string key : {"FLAG", "MISSING", "NAMING"}) {
        try {
            (void)r.Value(key);
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "Missing " + key + "= in the reply to \"NAMING LOOKUP NAME=x\"");
        }
    }
    // A session request carries the private key: messages show it as "SESSION CREATE ...".
    EXPECT_EQ(i2p::sam::SamReply("SESSION CREATE STYLE=STREAM ID=1 DESTINATION=secret", "X").request_text,
              "SESSION CREATE ...");
    // The match is on the bare prefix "SESSION CREATE", without a space after it, so even a
    // request glued together wrongly has its key hidden.
    EXPECT_EQ(i2p::sam::SamReply("SESSION CREATEDESTINATION=secret", "X").request_text, "SESSION CREATE ...");
    // One letter short of the prefix, the text is kept whole.
    EXPECT_EQ(i2p::sam::SamReply("SESSION CREAT", "X").request_text, "SESSION CREAT");
    // The exception is built from the shortened request text, so a caller that logs what() doesn't
    // log the key either.
    try {
        (void)i2p::sam::SamReply("SESSION CREATE ID=1 DESTINATION=secret", "SESSION STATUS").Value("RESULT");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Missing RESULT= in the reply to \"SESSION CREATE ...\"");
    }
}

TEST_F(I2pSamTest, ConnectToAPortOtherThanZeroIsRefusedWithoutBridgeTraffic)
{
    i2p::sam::Session session{bridge->Endpoint(), &interrupt};
    i2p::Connection conn;
    // Starts as true so that the check below proves Connect itself set it to false: a refused port
    // isn't the proxy's fault.
    bool proxy_error{true};
    EXPECT_FALSE(session.Connect(I2pTestPeer(8333), conn, proxy_error));
    EXPECT_FALSE(proxy_error);
    EXPECT_TRUE(capture.Contains("[i2p:debug] Error connecting to " + I2pTestPeer(8333).ToStringWithPort() +
                                 ", connection refused due to arbitrary port 8333\n"));
    EXPECT_FALSE(conn.stream);
    // Looks at the whole life of the bridge, so it also shows that constructing a Session opens no
    // connection. The session is first made when Connect or Listen needs it.
    for (const std::string& e : bridge->Events()) EXPECT_FALSE(e.starts_with("CONN")) << e;
}

TEST_F(I2pSamTest, ConnectOverTcpAndUnixSocket)
{
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        // The fixture starts with a TCP bridge, so the TCP pass has to come first. The first
        // pass's session and streams are locals of the loop body and are gone before their bridge
        // is replaced.
        if (unix_socket) UseUnixBridge();
        i2p::sam::Session session{bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session.Connect(I2pTestPeer(), conn, proxy_error));
        ASSERT_TRUE(conn.stream);
        I2pTestEcho(*conn.stream, interrupt);

        ASSERT_EQ(bridge->Sessions().size(), 1u);
        const auto [id, address] = bridge->Sessions()[0];
        EXPECT_TRUE(std::regex_match(id, std::regex{"[0-9a-f]{10}"})) << id;
        // The session works out its own address from the key, and the bridge does so
        // independently. Both have to arrive at the same name.
        EXPECT_EQ(conn.local.ToStringAddr(), address);
        EXPECT_EQ(conn.local.GetPort(), 0);
        EXPECT_EQ(conn.remote, I2pTestPeer());

        // The exact conversation: a control connection holding the session, then one for the stream.
        const std::vector<std::string> expected{
            "HELLO VERSION MIN=3.1 MAX=3.1",
            "SESSION CREATE STYLE=STREAM ID=" + id +
                " DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
            "HELLO VERSION MIN=3.1 MAX=3.1",
            "NAMING LOOKUP NAME=" + I2pTestPeer().ToStringAddr(),
        };
        // Taken before the second Connect, which adds requests of its own.
        const std::vector<std::string> requests{bridge->Requests()};
        // Two requests on the control connection and three on the stream's: HELLO, NAMING LOOKUP
        // and STREAM CONNECT. ASSERT guards the indexing below.
        ASSERT_EQ(requests.size(), 5u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(requests[i], expected[i]);
        // The destination is whatever the bridge answered to the lookup, so it is matched by the
        // I2P base64 alphabet and not by an exact text.
        EXPECT_TRUE(std::regex_match(requests[4], std::regex{"STREAM CONNECT ID=" + id + " DESTINATION=[A-Za-z0-9~=-]+ SILENT=false"}))
            << requests[4];

        EXPECT_TRUE(capture.Contains("[i2p:debug] Creating transient SAM session " + id + " with " +
                                     bridge->Endpoint().ToString() + "\n"));
        EXPECT_TRUE(capture.Contains("[i2p:info] Transient SAM session " + id + " created, my address=" +
                                     conn.local.ToStringWithPort() + "\n"));

        // A second connect reuses the live session.
        i2p::Connection conn2;
        // The first stream is still open here, so both streams belong to one control connection.
        ASSERT_TRUE(session.Connect(I2pTestPeer(), conn2, proxy_error));
        EXPECT_EQ(bridge->Sessions().size(), 1u);
        EXPECT_EQ(conn2.local, conn.local);
        // The UNIX bridge is still in place when the test ends, so TearDown checks that one.
        if (!unix_socket) CheckNoKeyLogged(); // the first bridge's keys, before it goes
    }
}

TEST_F(I2pSamTest, ConnectFailuresAndWhoseFaultTheyAre)
{
    const std::string peer{I2pTestPeer().ToStringWithPort()};
    // An empty reply stands for a bridge that closes the connection without answering. proxy_error
    // is the value Connect is expected to set.
    struct Case {
        std::string match, reply;
        bool proxy_error;
        std::string logged; // after "Error connecting to <peer>: "
    };
    // Only CANT_REACH_PEER and TIMEOUT are put down to the peer. A refusal, a malformed reply or a
    // closed connection counts against the proxy. Some expected texts stop early, such as before
    // the random session id, because the log is searched for a substring.
    const std::vector<Case> cases{
        // First, while no session exists yet.
        {"SESSION CREATE", "SESSION STATUS RESULT=DUPLICATED_DEST", true,
         "Reply to \"SESSION CREATE ...\": had a RESULT not equal to OK."},
        {"STREAM CONNECT", "STREAM STATUS RESULT=CANT_REACH_PEER", false, "\"STREAM STATUS RESULT=CANT_REACH_PEER\""},
        {"STREAM CONNECT", "STREAM STATUS RESULT=TIMEOUT MESSAGE=x", false, "\"STREAM STATUS RESULT=TIMEOUT MESSAGE=x\""},
        {"STREAM CONNECT", "STREAM STATUS RESULT=I2P_ERROR", true, "\"STREAM STATUS RESULT=I2P_ERROR\""},
        {"STREAM CONNECT", "STREAM STATUS", true, "Missing RESULT= in the reply to \"STREAM CONNECT ID="},
        {"NAMING LOOKUP", "NAMING REPLY RESULT=KEY_NOT_FOUND", true,
         "Reply to \"NAMING LOOKUP NAME=" + I2pTestPeer().ToStringAddr() + "\": had a RESULT not equal to OK."},
        {"NAMING LOOKUP", "NAMING REPLY RESULT=OK VALUE", true, "Missing VALUE= in the reply to \"NAMING LOOKUP"},
        {"HELLO VERSION", "HELLO REPLY VERSION=3.1", true,
         "Missing RESULT= in the reply to \"HELLO VERSION MIN=3.1 MAX=3.1\""},
        {"NAMING LOOKUP", "", true, "Connection unexpectedly closed by peer"},
    };
    // Shared by all the cases: the first leaves no session behind, the second creates it, and the
    // later ones reuse it.
    i2p::sam::Session session{bridge->Endpoint(), &interrupt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The count of 1 uses up the override in this case, so the next case meets a normal bridge
        // apart from its own override.
        bridge->Override(c.match, c.reply, 1, /*close=*/c.reply.empty());
        i2p::Connection conn;
        // Starts as the opposite of the expected value, so a Connect that leaves the flag alone
        // fails the test.
        bool proxy_error{!c.proxy_error};
        EXPECT_FALSE(session.Connect(I2pTestPeer(), conn, proxy_error));
        EXPECT_EQ(proxy_error, c.proxy_error);
        EXPECT_FALSE(conn.stream);
        EXPECT_TRUE(capture.Contains("[i2p:debug] Error connecting to " + peer + ": " + c.logged)) << capture.Text();
    }
    // None of these broke the session: every failure after the first creation used it.
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_TRUE(session.Connect(I2pTestPeer(), conn, proxy_error));
    // The refused creation isn't listed, and none of the later failures led to a second session.
    EXPECT_EQ(bridge->Sessions().size(), 1u);
}

TEST_F(I2pSamTest, UnreachableBridge)
{
    // A privileged port nothing on this machine listens on.
    const Proxy gone{LookupNumeric("127.0.0.1:1")};
    i2p::sam::Session session{gone, &interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(I2pTestPeer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_TRUE(capture.Contains(": Cannot connect to 127.0.0.1:1\n"));
    // Listen has no proxy_error to hand back, so the cause shows up in an error line, where
    // Connect writes a debug line.
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(capture.Contains("[i2p:error] Couldn't listen: Cannot connect to 127.0.0.1:1\n"));
}

TEST_F(I2pSamTest, InvalidIdEndsTheSessionAndTheNextConnectMakesANewOne)
{
    for (const bool transient : {true, false}) {
        SCOPED_TRACE(transient ? "transient" : "persistent");
        // A fresh bridge for each pass makes SessionId(0) and the request counts refer to this
        // pass alone.
        bridge = std::make_unique<FakeSamBridge>();
        // The overload that takes a path gives a persistent session with its key in that file. The
        // one without a path gives a transient session.
        auto session{transient ? std::make_unique<i2p::sam::Session>(bridge->Endpoint(), &interrupt)
                               : std::make_unique<i2p::sam::Session>(dir / "key", bridge->Endpoint(), &interrupt)};
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session->Connect(I2pTestPeer(), conn, proxy_error));
        // Copied now because conn is used again for the later connects.
        const CService first_local{conn.local};
        const std::string first_id{SessionId(0)};

        bridge->Override("STREAM CONNECT", "STREAM STATUS RESULT=INVALID_ID");
        // An unknown id means the router has lost the session, so retrying with it can't work.
        // Connect drops the session, and the next call creates another.
        EXPECT_FALSE(session->Connect(I2pTestPeer(), conn, proxy_error));
        EXPECT_TRUE(proxy_error);
        EXPECT_TRUE(capture.Contains(": Invalid session id\n"));
        EXPECT_TRUE(capture.Contains("[i2p:info] Destroying SAM session " + first_id + "\n"));
        // The log shows the session's intent. This event shows that the bridge really saw the
        // control connection close.
        EXPECT_TRUE(bridge->WaitForEvent("SESSION_CLOSED " + first_id));

        ASSERT_TRUE(session->Connect(I2pTestPeer(), conn, proxy_error));
        ASSERT_EQ(bridge->Sessions().size(), 2u);
        EXPECT_NE(SessionId(1), first_id);
        // A persistent session keeps its address; a transient one gets a new key.
        EXPECT_EQ(conn.local == first_local, !transient);
        // A transient session has its key made by SESSION CREATE itself. A persistent one asks for
        // a key once, saves it, and reads the file when the second session is created.
        EXPECT_EQ(bridge->RequestsStartingWith("DEST GENERATE").size(), transient ? 0u : 1u);
        // Ends the session while its bridge still exists, so that its closing log lines are
        // covered by the check that follows.
        session.reset();
        CheckNoKeyLogged();
        // Clears the key for the next pass. After the transient pass there is no such file, and
        // remove just returns false.
        fs::remove(dir / "key");
    }
}

TEST_F(I2pSamTest, DeadControlConnectionIsNoticedAfterTheNextFailure)
{
    i2p::sam::Session session{dir / "key", bridge->Endpoint(), &interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    ASSERT_TRUE(session.Connect(I2pTestPeer(), conn, proxy_error));
    const std::string first_id{SessionId(0)};

    // The router drops the session and fails the stream in the same breath.
    bridge->Override("STREAM CONNECT", "STREAM STATUS RESULT=I2P_ERROR", 1, false, /*drop_control=*/true);
    // I2P_ERROR on a stream doesn't end a session by itself, as
    // ConnectFailuresAndWhoseFaultTheyAre shows. Here the session goes because the control socket
    // is found closed after the failure.
    EXPECT_FALSE(session.Connect(I2pTestPeer(), conn, proxy_error));
    EXPECT_TRUE(capture.Contains("[i2p:debug] Control socket error: closed\n")) << capture.Text();
    EXPECT_TRUE(capture.Contains("[i2p:info] Destroying SAM session " + first_id + "\n"));

    ASSERT_TRUE(session.Connect(I2pTestPeer(), conn, proxy_error));
    ASSERT_EQ(bridge->Sessions().size(), 2u);
    EXPECT_NE(SessionId(1), first_id);
    EXPECT_EQ(bridge->Sessions()[1].second, bridge->Sessions()[0].second); // same key, same address
}

TEST_F(I2pSamTest, PersistentKeyFileSurvivesRestartsAndTransientSessionsDoNot)
{
    const fs::path key_path{dir / "i2p_private_key"};
    CService first;
    {
        // The inner scope ends the session, which stands in for a shutdown. The address is copied
        // out because conn ends with it.
        i2p::sam::Session session{key_path, bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        first = conn.local;
    }
    // The file holds exactly the raw key the bridge made, readable by the owner alone.
    ASSERT_EQ(bridge->GeneratedKeys().size(), 1u);
    // The bridge speaks I2P base64 while the file holds the decoded bytes, so the key is decoded
    // before the comparison.
    const std::string key{bridge->GeneratedKeys()[0]};
    EXPECT_EQ(ReadFileBytes(key_path).second, I2pTestBytes(i2p::I2PBase64Decode(key)));
    struct stat st;
    ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
    // The mask removes the file type bits. 0600 means read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "i2p_private_key.tmp"));
    ASSERT_EQ(bridge->Sessions().size(), 1u);
    EXPECT_EQ(first.ToStringAddr(), bridge->Sessions()[0].second);
    // The address is that of the destination alone: 387 bytes and a certificate of 4.
    const i2p::Binary key_bytes{i2p::I2PBase64Decode(key)};
    // Bytes 385 and 386 give the certificate's length, 4 here, so the destination ends at 387 + 4
    // = 391. What follows is the private part and must stay out of the address.
    EXPECT_EQ(first.ToStringAddr(),
              i2p::I2PAddressFromDestination(i2p::Binary(key_bytes.begin(), key_bytes.begin() + 391)).ToStringAddr());

    // A restart reads the file and sends the same key.
    {
        i2p::sam::Session session{key_path, bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session.Connect(I2pTestPeer(), conn, proxy_error));
        EXPECT_EQ(conn.local, first);
    }
    // Still one key after the restart, so the second session didn't ask for another.
    EXPECT_EQ(bridge->GeneratedKeys().size(), 1u);
    const auto creates{bridge->RequestsStartingWith("SESSION CREATE")};
    ASSERT_EQ(creates.size(), 2u);
    // creates[0] came from the first session and creates[1] from the restart. Persistent sessions
    // ask for three tunnels each way, transient ones for one.
    EXPECT_NE(creates[1].find(" DESTINATION=" + key + " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3"),
              std::string::npos);
    EXPECT_TRUE(capture.Contains("[i2p:info] Persistent SAM session "));

    // Two transient sessions: two addresses, neither the persistent one.
    std::vector<CService> locals;
    for (int i = 0; i < 2; ++i) {
        i2p::sam::Session session{bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        locals.push_back(conn.local);
    }
    EXPECT_NE(locals[0], locals[1]);
    EXPECT_NE(locals[0], first);
    EXPECT_NE(locals[1], first);
}

TEST_F(I2pSamTest, MalformedKeyFilesAreUsedAsTheyAreAndFail)
{
    struct Case {
        i2p::Binary key;
        std::string error; // empty: the session is created
    };
    // The fill would read as a certificate length of 0x1111. Setting the two length bytes to 0 and
    // 7 makes it 7, high byte first, so the key needs 387 + 7 = 394 bytes and has 390.
    i2p::Binary cert7(390, 0x11);
    cert7[385] = 0;
    cert7[386] = 7;
    // A zero certificate length puts the end of the destination at 387. The 20 bytes after it make
    // the file longer than the minimum without being part of the address.
    i2p::Binary null_cert(387 + 20, 0);
    const std::vector<Case> cases{
        {i2p::Binary(386, 0x22), "The private key is too short (386 < 387)"},
        {i2p::Binary{}, "The private key is too short (0 < 387)"},
        {cert7, "Certificate length (7) designates that the private key should be 394 bytes, but it is only 390 bytes"},
        {null_cert, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.size());
        const fs::path key_path{dir / "i2p_private_key"};
        // The cases share one path, so each overwrites the file of the one before, whose session
        // has already ended.
        ASSERT_TRUE(WriteFileBytes(key_path, I2pTestBytes(c.key)));
        i2p::sam::Session session{key_path, bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        EXPECT_EQ(session.Listen(conn), c.error.empty());
        if (c.error.empty()) {
            // Only the 387 bytes of a destination with an empty certificate make the address.
            std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/i2p_destinations.txt"};
            std::string hex, b64, name;
            ASSERT_TRUE(in >> hex >> b64 >> name);
            // Confirms that the first fixture entry is the destination of 387 zero bytes, which
            // the name compared below depends on.
            ASSERT_EQ(ParseHex(hex), i2p::Binary(387, 0));
            EXPECT_EQ(conn.local.ToStringAddr(), name);
        } else {
            EXPECT_TRUE(capture.Contains("[i2p:error] Couldn't listen: " + c.error + "\n")) << capture.Text();
        }
        // The file is never rewritten.
        EXPECT_EQ(ReadFileBytes(key_path).second, I2pTestBytes(c.key));
    }
    // A malformed file isn't treated as a missing one: no replacement key was requested.
    EXPECT_TRUE(bridge->GeneratedKeys().empty());
}

TEST_F(I2pSamTest, KeyFileThatCannotBeReadIsNeverReplaced)
{
    // The parent directory is never created, so writing a key there fails. The name holds both
    // characters that the message escapes.
    const std::string quote_path{fs::PathToString(dir / "a\"b&c" / "i2p_private_key")};
    // A key path standing for something unreadable: a directory, a link to itself.
    const fs::path as_dir{dir / "dir_key"};
    fs::create_directory(as_dir);
    // Gives the directory some content, so the check after the loop would notice if it had been
    // replaced or emptied.
    fs::create_directory(as_dir / "inside");
    const fs::path loop{dir / "loop_key"};
    // Following a link to itself never reaches a file, so opening it fails although the path
    // exists.
    fs::create_symlink(loop, loop);
    for (const fs::path& path : {as_dir, loop}) {
        SCOPED_TRACE(fs::PathToString(path));
        i2p::sam::Session session{path, bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        EXPECT_FALSE(session.Connect(I2pTestPeer(), conn, proxy_error));
        EXPECT_TRUE(proxy_error);
        EXPECT_TRUE(capture.Contains(": Cannot save I2P private key to \"" + fs::PathToString(path) + "\"\n"))
            << capture.Text();
        EXPECT_FALSE(session.Listen(conn));
    }
    EXPECT_TRUE(fs::is_directory(as_dir / "inside"));
    EXPECT_TRUE(fs::is_symlink(loop));
    // Both paths fail before the bridge is asked for a key, in contrast to the missing file below,
    // where the key is made first and the write then fails.
    EXPECT_TRUE(bridge->GeneratedKeys().empty());
    EXPECT_TRUE(bridge->Sessions().empty());

    // A missing file whose key cannot be written: the message quotes the path with "&" escapes, and
    // every attempt asks for a new key.
    i2p::sam::Session session{fs::PathFromString(quote_path), bridge->Endpoint(), &interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_FALSE(session.Listen(conn));
    // "&" goes before each quote and each "&", so a"b&c turns into a&"b&&c. The temporary
    // directory's own path is taken to hold neither character.
    const std::string escaped{fs::PathToString(dir.path()) + "/a&\"b&&c/i2p_private_key"};
    EXPECT_TRUE(capture.Contains("[i2p:error] Couldn't listen: Cannot save I2P private key to \"" + escaped + "\"\n"))
        << capture.Text();
    EXPECT_EQ(bridge->GeneratedKeys().size(), 2u);
    // A key that couldn't be saved isn't used: no session is created with an address that would be
    // lost at the next start.
    EXPECT_TRUE(bridge->Sessions().empty());
}

TEST_F(I2pSamTest, KeyWriteKilledLeavesNoFileOrTheWholeKey)
{
    size_t with_file{0};
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        // A path of its own for each seed, so nothing left by an earlier kill can influence a
        // later one.
        const fs::path key_path{dir / ("key" + std::to_string(seed))};
        // Read anew in each round, because the restart at the end of a round may itself have made
        // a key.
        const size_t generated_before{bridge->GeneratedKeys().size()};
        // Kill the child at a random moment after the bridge has sent it its new key.
        std::mt19937_64 rng{seed};
        // The arguments are in the order I2pListenWithNewKey reads them: key file, then bridge.
        const ChildCall call{.part = "I2pSamTest.ListenWithNewKey", .args = {fs::PathToString(key_path), bridge->Endpoint().ToString()}};
        const KilledChild child{RunAndKillChildOnReport(
            call,
            [&](uint32_t) {
                // Keeps a child that dies early from hanging the test. After a timeout the
                // callback still returns true, and the checks on the reports and on the number of
                // keys catch the failure.
                const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{20}};
                while (bridge->GeneratedKeys().size() == generated_before && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::microseconds{200});
                }
                return true;
            },
            std::chrono::microseconds{rng() % 3000})};
        ASSERT_EQ(child.reports.size(), 1u) << "the child ended before it reached the bridge, status " << child.status;

        const auto keys{bridge->GeneratedKeys()};
        ASSERT_EQ(keys.size(), generated_before + 1);
        // No file is an acceptable outcome. A file holding part of a key is not, since a restart
        // would take it as it is.
        if (fs::exists(key_path)) {
            ++with_file;
            EXPECT_EQ(ReadFileBytes(key_path).second, I2pTestBytes(i2p::I2PBase64Decode(keys.back())));
        }
        // Whatever the kill left, a restart gets a working session.
        i2p::sam::Session session{key_path, bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        // If the file exists, the session uses the key in it. Otherwise it asks the bridge for a
        // new one. Both have to succeed.
        EXPECT_TRUE(session.Listen(conn));
    }
    // The kill moments straddle the write (informative: the bound is the timing of this machine).
    std::cout << "kills that left the whole key: " << with_file << " of 12\n";
}

TEST_F(I2pSamTest, ListenAndAccept)
{
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        if (unix_socket) {
            CheckNoKeyLogged();
            UseUnixBridge();
        }
        // Each bridge gets its own key file, so both passes begin without a key.
        i2p::sam::Session session{dir / (unix_socket ? "key_u" : "key_t"), bridge->Endpoint(), &interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        ASSERT_TRUE(conn.stream);
        ASSERT_EQ(bridge->Sessions().size(), 1u);
        EXPECT_EQ(conn.local.ToStringAddr(), bridge->Sessions()[0].second);
        // Listen has already sent STREAM ACCEPT when it returns. Accept sends nothing new to begin
        // with and waits on conn.stream for the line that names the peer.
        EXPECT_EQ(bridge->Requests().back(), "STREAM ACCEPT ID=" + SessionId(0) + " SILENT=false");
        ASSERT_TRUE(session.Accept(conn));
        EXPECT_EQ(conn.remote.ToStringAddr(), bridge->PeerName());
        EXPECT_EQ(conn.remote.GetPort(), 0);
        // The stream opened by Listen carries the peer's data once Accept has read that line.
        I2pTestEcho(*conn.stream, interrupt);
    }
}

TEST_F(I2pSamTest, AcceptFailures)
{
    i2p::sam::Session session{bridge->Endpoint(), &interrupt};
    i2p::Connection conn;

    // A line that is no destination: logged, the session stays.
    bridge->Command(R"({"cmd": "accept_line", "line": "hello"})");
    ASSERT_TRUE(session.Listen(conn));
    const std::string id{SessionId(0)};
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(capture.Contains("[i2p:debug] Error accepting: Cannot decode Base64: \"hello\"\n")) << capture.Text();
    // Has to be checked at this point: the capture keeps the whole log, and the next step does
    // destroy the session.
    EXPECT_FALSE(capture.Contains("Destroying"));

    // The router reports an error on the stream: the session is closed.
    const std::string line{"STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"Session was closed\""};
    // The backslashes belong to the JSON, so the bridge sends plain quotes and the line equals the
    // string above.
    bridge->Command(R"({"cmd": "accept_line", "line": "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"Session was closed\""})");
    ASSERT_TRUE(session.Listen(conn));
    // Still the first session, which the undecodable line didn't end.
    EXPECT_EQ(bridge->Sessions().size(), 1u);
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(capture.Contains("[i2p:debug] Error accepting (will close the session): unexpected reply that hints the "
                                 "session is unusable: " + line + "\n"))
        << capture.Text();
    EXPECT_TRUE(capture.Contains("[i2p:info] Destroying SAM session " + id + "\n"));
    EXPECT_TRUE(bridge->WaitForEvent("SESSION_CLOSED " + id));

    // The bridge ends the stream before any peer came.
    bridge->Override("STREAM ACCEPT", "STREAM STATUS RESULT=OK", 1, /*close=*/true);
    ASSERT_TRUE(session.Listen(conn));
    // The error above closed the first session, so this Listen had to create a second.
    EXPECT_EQ(bridge->Sessions().size(), 2u);
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(capture.Contains("[i2p:debug] Error accepting: Connection unexpectedly closed by peer\n")) << capture.Text();

    // STREAM ACCEPT refused for an unknown session: Listen fails and the session goes.
    const std::string id2{SessionId(1)};
    bridge->Override("STREAM ACCEPT", "STREAM STATUS RESULT=INVALID_ID");
    // That the second session is the one destroyed here also shows that it survived the closed
    // stream before.
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(capture.Contains("[i2p:error] Couldn't listen: \"STREAM STATUS RESULT=INVALID_ID\"\n"));
    EXPECT_TRUE(capture.Contains("[i2p:info] Destroying SAM session " + id2 + "\n"));
    bridge->Override("STREAM ACCEPT", "STREAM STATUS RESULT=ALREADY_ACCEPTING");
    // The previous failure left no session, so this call creates another before its STREAM ACCEPT
    // is refused.
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(capture.Contains("[i2p:error] Couldn't listen: \"STREAM STATUS RESULT=ALREADY_ACCEPTING\"\n"));
}

TEST_F(I2pSamTest, InterruptedAcceptReturnsWithinASecondAndKeepsTheSession)
{
    // With the accept on hold no peer arrives, so the interrupt is what ends the wait.
    bridge->Command(R"({"cmd": "accept", "mode": "hold"})");
    i2p::sam::Session session{bridge->Endpoint(), &interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    std::thread stopper{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        interrupt.Trigger();
    }};
    const auto start{std::chrono::steady_clock::now()};
    // EXPECT matters here: an ASSERT would return while the thread is still joinable, and
    // destroying such a thread ends the program.
    EXPECT_FALSE(session.Accept(conn));
    const auto took{std::chrono::steady_clock::now() - start};
    stopper.join();
    // 300 ms until the trigger, up to a second for Accept to notice it, and the rest is slack for
    // a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds{2500});
    EXPECT_TRUE(capture.Contains("[i2p:debug] Accept was interrupted\n"));
    EXPECT_FALSE(capture.Contains("Destroying"));

    // The trigger stays set until it is reset, and would cut short the Connect below.
    interrupt.Reset();
    bool proxy_error{false};
    i2p::Connection out;
    EXPECT_TRUE(session.Connect(I2pTestPeer(), out, proxy_error));
    EXPECT_EQ(bridge->Sessions().size(), 1u);

    // An interrupt also ends a request waiting for the bridge's reply.
    bridge->Command(R"({"cmd": "override", "match": "NAMING LOOKUP", "reply": null, "times": 1})");
    // The null reply makes the bridge stay silent, so Connect is still waiting for the lookup's
    // answer when this fires.
    std::thread stopper2{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        interrupt.Trigger();
    }};
    const auto start2{std::chrono::steady_clock::now()};
    EXPECT_FALSE(session.Connect(I2pTestPeer(), out, proxy_error));
    stopper2.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::milliseconds{2500});
    // A wait cut off by the interrupt is not put down to the peer.
    EXPECT_TRUE(proxy_error);
}

} // namespace
