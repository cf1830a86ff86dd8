// learn_asr_from_material against a fake of the video site on 127.0.0.1: the whole run with the stand-in speech
// model, its events, the one-run flag, the answers of bad input and the proxy routes.
#include "AsrSupport.h"
#include "LearnFixture.h"
#include "common/Files.h"
#include "learn/Commands.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "learn/commands/MaterialAsr.h"
#include "net/Peers.h"
#include "net/PublicHost.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

// SetUp configures this as the home page of the site, and the full-run test expects it back as the
// Referer of each request, the audio stream included.
constexpr char const* HOME_PAGE = "https://www.vsite.test/";
constexpr char const* API_HOST = "api.vsite.test";
constexpr char const* STREAM_HOST = "cdn.vsite.test";
// The refusal shared by four rows of the bad-answer table: two stream addresses that are not
// public and two redirects to such addresses.
constexpr char const* NOT_PUBLIC = "音轨地址指向本机或局域网，已拒绝下载";
// Kept small so that one byte more, 4194305, is enough to go over it. The expected text "4 MiB" in
// the bad-answer table follows from this value and has to change with it.
constexpr std::uint64_t TEST_DOWNLOAD_LIMIT = 4 * 1024 * 1024;

// Made once: the stand-in model and the audio track (speech padded to 45 s, AAC in fragmented MP4).
struct Material {
    // Owns the folder that both paths below lie in, so the model and the audio exist just as long
    // as the Material does.
    TempDir dir;
    fs::path resources() const { return dir.path() / "app"; }
    fs::path audio() const { return dir.path() / "audio.m4a"; }
    // What a run over audio() has to store. make_material computes it from the decoded track, so
    // it is valid only while failure is empty.
    std::string transcript;
    // Empty when everything was made. Otherwise it holds the reason, which SetUp shows in each
    // test that needed the material.
    std::string failure;
};
// Lives from SetUpTestSuite to TearDownTestSuite. LearnVideoLinkHeld inherits both and counts as a
// suite of its own, so the material is made once for each of the two suites.
Material* g_material = nullptr;

// A test replaces the engine after the commands are registered, so registration passes on a
// forwarding wrapper around this variable and not the engine itself.
std::shared_ptr<AsrEngine const> g_engine;
VideoSiteConfig g_site;

// A plain function handed to the base fixture, with no access to the fixture's members. That is
// why the engine, the site and the material are globals, and why they have to be filled before the
// registration reads them.
void register_with_site(CommandRegistry& registry)
{
    // The clock is a function that loads LearnFixture::clock at each call, so a test can move the
    // time after registration.
    register_learn_commands(registry,
        { .clock = [] { return LearnFixture::clock.load(); },
            .asr_engine = std::make_shared<ForwardingAsrEngine>(g_engine),
            .asr_resource_folder = g_material->resources(),
            .video_site = g_site });
}

// The samples of the data chunk of a 16-bit WAVE file.
std::int64_t wav_samples(fs::path const& path)
{
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return 0;
    // The chunks begin after the 12 bytes of "RIFF", the size and "WAVE". Each has an 8-byte
    // header, and the loop condition keeps the reads of the name and the size inside the file.
    for (std::size_t at = 12; at + 8 <= bytes->size();) {
        std::uint32_t size = 0;
        // Copied byte by byte because a chunk header need not be aligned. WAVE sizes are
        // little-endian, so this relies on a little-endian host.
        std::memcpy(&size, bytes->data() + at + 4, 4);
        if (bytes->compare(at, 4, "data") == 0)
            return size / 2;
        // A chunk of odd size is followed by a pad byte: a size of 5 moves on by 8 + 5 + 1 = 14.
        // Without it the next header would be read one byte too early.
        at += 8 + size + (size & 1);
    }
    // No data chunk was found. An unreadable file gives the same 0.
    return 0;
}

// The order matters: the speech is written first, encoded from that file, decoded again, and only
// the decoded copy gives the transcript. The first step that fails ends the function and leaves
// the transcript empty.
Result<void> make_material(Material& material)
{
    TRY(make_fake_model(material.resources() / "resources"));
    auto speech = material.dir.path() / "speech.wav";
    TRY(make_speech_wav16k(speech, 45 * 16000));
    // With an empty moov at the front and the samples in fragments, the track can be read from
    // start to end without seeking. -nostdin keeps ffmpeg from reading the terminal of the test
    // run.
    TRY(run_tool("ffmpeg",
        { "-nostdin", "-hide_banner", "-loglevel", "error", "-i", speech.string(), "-c:a", "aac", "-b:a", "48k",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y", material.audio().string() }));
    // What the recognition will see: the track decoded as the run decodes it.
    auto decoded = material.dir.path() / "decoded.wav";
    // The 720000 samples written are no multiple of the 1024 samples in an AAC frame (703.125
    // frames), so the decoded length can differ from the original. The transcript is therefore
    // worked out from the decoded file.
    auto converted = convert_to_wav16k(material.audio(), decoded, { .format = "mp4" });
    if (!converted)
        return fail(converted.error().to_string());
    material.transcript = fake_model_transcript(wav_samples(decoded));
    return {};
}

// Drives the fake site's process: script() sets the answers, release() lets held streams go on,
// and gets() reads back what the client asked for.
class FakeVideoSite : public ScriptedServer {
public:
    FakeVideoSite()
        : ScriptedServer("tests/learn/fake_video_site.py", { HOME_PAGE, "Safari/605.1.15" }, "/")
    {
    }
    void script(Json const& value) { control("POST", "/__script", value.dump()); }
    void release() { control("POST", "/__release", ""); }
    // The requests of the site's own paths, in order.
    Json gets()
    {
        Json out = Json::array();
        for (auto const& request : requests()) {
            // Leaves out the CONNECT of a proxied stream, so a whole run counts three requests by
            // any route. A test that wants to see the tunnel being opened has to use requests().
            if (request["method"] == "GET")
                out.push_back(request);
        }
        return out;
    }
};

// The defaulted comparison lets the tests compare whole sequences of events at once, order
// included.
struct Event {
    std::string stage;
    std::int64_t done;
    std::int64_t total;
    bool operator==(Event const&) const = default;
};

// Used by the test framework for failure messages, so that a mismatch reads as "recognize 2/3" and
// not as raw bytes.
std::ostream& operator<<(std::ostream& out, Event const& event)
{
    return out << event.stage << " " << event.done << "/" << event.total;
}

// Each test gets a fresh fake site, an empty work folder, an environment without proxies and one
// material with a valid link. It scripts the site, calls run() or refused(), then looks at the
// events, the requests and the stored transcript.
class LearnVideoLink : public LearnFixture {
protected:
    LearnVideoLink()
        : LearnFixture(register_with_site)
    {
    }

    static void SetUpTestSuite()
    {
        // The failure is only stored here. SetUp asserts on it, so each test of the suite stops
        // with the reason and none runs on half-made material.
        g_material = new Material;
        if (auto made = make_material(*g_material); !made)
            g_material->failure = made.error();
    }
    static void TearDownTestSuite()
    {
        delete g_material;
        // Cleared so that the suite that runs next starts from null and makes its own material.
        g_material = nullptr;
    }

    // Virtual so that a derived fixture can choose another time. The call sits in SetUp, when the
    // object is fully built; from the constructor the override would not be reached.
    virtual std::chrono::seconds stall_time() const { return 1s; }

    void SetUp() override
    {
        ASSERT_TRUE(g_material->failure.empty())
            << "the audio track or the model could not be made: " << g_material->failure;
        // A proxy set on the developer's machine would change the route of the requests and break
        // the checks for "direct". The proxy tests set HTTP_PROXY themselves afterwards.
        for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY" })
            m_env.set(name, std::nullopt);
        // Work folders of a run land in m_tmp, which holds nothing else, so an empty folder
        // afterwards proves that the run cleaned up.
        m_env.set("TMPDIR", m_tmp.path().string());
        try {
            // The port is known only once the server has started, so everything below that uses
            // m_site->port() has to follow this.
            m_site.emplace();
        } catch (std::exception const& error) {
            FAIL() << error.what();
        }
        // Sends the API host to the fake site. The stream host is deliberately not listed here,
        // because its name goes through the public-address check set up next.
        Net::set_resolve_overrides_for_testing({ fmt::format("{}:{}:127.0.0.1", API_HOST, m_site->port()) });
        Net::PublicHostTestHook hook;
        hook.resolver.add(STREAM_HOST, std::vector { *Net::IpAddress::parse("127.0.0.1") });
        hook.loopback_ports = { static_cast<std::uint16_t>(m_site->port()) };
        Net::set_public_host_hook_for_testing(std::move(hook));
        g_site = VideoSiteConfig { .api_base = fmt::format("http://{}:{}", API_HOST, m_site->port()),
            .home_page = HOME_PAGE,
            .stall_time = stall_time(),
            .download_limit = TEST_DOWNLOAD_LIMIT };
        g_engine = std::make_shared<HelperAsrEngine>(HelperAsrEngineOptions { .program = QUILL_ASR_HELPER });
        // Comes after the site and the engine are filled in, so that the commands never work with
        // the values of an earlier test, whose port is gone.
        LearnFixture::SetUp();
        // Every event must belong to m_material, so an event sent by a refused run for another
        // material would fail here. The lock pairs with the one in events(), since a run and the
        // test may be on different threads.
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard lock(m_events_lock);
            EXPECT_EQ(event, "learn:asr");
            EXPECT_EQ(payload["id"], m_material);
            m_events.push_back({ payload["stage"].get<std::string>(), payload["done"].get<std::int64_t>(),
                payload["total"].get<std::int64_t>() });
        });
        m_material = add_material(add_topic("课"), "讲座", "https://www.bilibili.com/video/BV1xx411c7mD?p=1");
    }

    void TearDown() override
    {
        // The base fixture is taken down while the overrides still stand. They are process-wide,
        // so they are then reset and do not leak into the next test.
        LearnFixture::TearDown();
        Net::set_public_host_hook_for_testing(std::nullopt);
        Net::set_resolve_overrides_for_testing({});
        EXPECT_TRUE(fs::is_empty(m_tmp.path())) << "a work folder was left behind";
        EXPECT_FALSE(asr_material_busy());
    }

    std::string stream_url(std::string const& path) const
    {
        return fmt::format("http://{}:{}{}", STREAM_HOST, m_site->port(), path);
    }

    // The smallest answer that leads on to the next step: code 0, a length under the limit and a
    // list of one page. Its cid 7 comes back as "cid=7" in the second request.
    static Json view(std::int64_t duration = 45)
    {
        return { { "json",
            { { "code", 0 }, { "data", { { "duration", duration }, { "pages", { { { "cid", 7 } } } } } } } } };
    }
    // One audio stream only, so its address is the one chosen whatever its bandwidth.
    static Json playurl(std::string const& address)
    {
        return { { "json",
            { { "code", 0 },
                { "data", { { "dash", { { "audio", { { { "bandwidth", 1 }, { "baseUrl", address } } } } } } } } } } };
    }
    // The site answering a 45 s video whose audio is the stream at /a.m4a.
    void serve(Json stream)
    {
        m_site->script({ { "view", view() }, { "playurl", playurl(stream_url("/a.m4a")) },
            { "streams", { { "/a.m4a", std::move(stream) } } } });
    }
    static Json audio_file() { return { { "file", g_material->audio().string() } }; }

    // Writes the column directly, so links that the normal commands might treat differently, such
    // as blank ones, arrive as given. The text goes into the SQL unescaped and must not contain a
    // single quote.
    void set_source(std::string const& source)
    {
        sql(fmt::format("UPDATE learn_material SET source = '{}' WHERE id = {}", source, m_material));
    }

    // For runs that should succeed; it gives the command's answer, the transcript. refused() makes
    // the same call and gives the error text.
    Json run() { return call("learn_asr_from_material", { { "id", m_material } }); }
    std::string refused() { return refusal("learn_asr_from_material", { { "id", m_material } }); }

    // Returns a copy made under the lock, so the caller can go through it while more events
    // arrive.
    std::vector<Event> events()
    {
        std::lock_guard lock(m_events_lock);
        return m_events;
    }
    void clear_events()
    {
        std::lock_guard lock(m_events_lock);
        m_events.clear();
    }

    // The events of a whole run: the known stages in order, with at most eleven rising percentages ending at 100
    // when the length was known and none otherwise.
    void expect_full_run_events(bool length_known)
    {
        auto seen = events();
        std::vector<Event> percentages;
        std::vector<Event> others;
        for (auto const& event : seen) {
            // The opening "download" event has total 0 and so counts as one of the others; only
            // events such as "download 40/100" are percentages.
            bool percentage = event.stage == "download" && event.total == 100;
            (percentage ? percentages : others).push_back(event);
        }
        // The percentages come right after "download" 0/0.
        for (std::size_t at = 0; at < percentages.size(); ++at)
            EXPECT_EQ(seen.at(2 + at), percentages[at]);
        // The last line of the transcript has no newline after it, so two newlines mean three
        // lines. The "done" event carries this number twice.
        auto lines = static_cast<std::int64_t>(
            std::count(g_material->transcript.begin(), g_material->transcript.end(), '\n') + 1);
        EXPECT_EQ(others,
            (std::vector<Event> { { "resolve", 0, 0 }, { "download", 0, 0 }, { "transcode", 0, 0 },
                { "recognize", 0, 0 }, { "recognize", 1, 3 }, { "recognize", 2, 3 }, { "recognize", 3, 3 },
                { "save", 0, 0 }, { "done", lines, lines } }));
        // A chunked answer has no length, so no percentage can be worked out, and a single one
        // would be wrong.
        if (!length_known) {
            EXPECT_TRUE(percentages.empty());
            return;
        }
        // Guards the back() below, which must not be called on an empty vector. A failed ASSERT
        // leaves only this helper; the calling test goes on.
        ASSERT_FALSE(percentages.empty());
        EXPECT_LE(percentages.size(), 11u);
        EXPECT_EQ(percentages.back().done, 100);
        // Strictly rising, so the same percentage reported twice fails as well.
        for (std::size_t at = 1; at < percentages.size(); ++at)
            EXPECT_GT(percentages[at].done, percentages[at - 1].done);
    }

    std::int64_t m_material { 0 };
    TempDir m_tmp;
    // Declared after m_tmp and so destroyed before it: TMPDIR has its old value again by the time
    // the folder it named is removed.
    ScopedEnv m_env;
    // Optional because starting the server can throw. Doing that in SetUp turns the exception into
    // a test failure with its text.
    std::optional<FakeVideoSite> m_site;
    std::mutex m_events_lock;
    std::vector<Event> m_events;
};

// Stalls are waited for the whole 30 s here: this run must stay busy while the test looks.
class LearnVideoLinkHeld : public LearnVideoLink {
protected:
    // Longer than the 20 s the test polls for, so the held download is not given up as stalled
    // while the test is still looking.
    std::chrono::seconds stall_time() const override { return 30s; }
};

// Counts the fixed beginning of the line that is logged when a request falls back from the proxy
// to a direct connection. The reason after the bracket varies and is left out of the match.
std::size_t count_net_lines(std::string const& text)
{
    return count_occurrences(text, "[net] 系统代理这条路不通（");
}

} // namespace

// Both rounds use the same material, so the second one also shows that a material which already
// has a transcript can be recognized again.
TEST_F(LearnVideoLink, AWholeRunStoresTheTranscriptAndReportsEveryStage)
{
    for (bool chunked : { false, true }) {
        SCOPED_TRACE(chunked ? "without a length" : "with its length");
        auto stream = audio_file();
        stream["chunked"] = chunked;
        serve(stream);
        clear_events();
        // Drops the requests of the round before, otherwise the second round would count six and
        // not three. It comes after serve(), so the script has to survive a reset.
        m_site->reset();
        auto rev = scalar(fmt::format("SELECT rev FROM learn_material WHERE id = {}", m_material));
        clock = START + 9000;
        EXPECT_EQ(run(), Json(g_material->transcript));
        EXPECT_EQ(call("learn_material_get", { { "id", m_material } })["transcript"], Json(g_material->transcript));
        // Storing a transcript moves updated_at to the current clock but leaves rev as it was.
        EXPECT_EQ(scalar(fmt::format("SELECT rev FROM learn_material WHERE id = {}", m_material)), rev);
        EXPECT_EQ(scalar(fmt::format("SELECT updated_at FROM learn_material WHERE id = {}", m_material)), START + 9000);
        expect_full_run_events(!chunked);

        auto gets = m_site->gets();
        ASSERT_EQ(gets.size(), 3u) << gets.dump();
        EXPECT_EQ(gets[0]["path"], "/x/web-interface/view?bvid=BV1xx411c7mD");
        // The cid is the 7 from view(), which shows that the second request is built from the
        // answer to the first.
        EXPECT_EQ(gets[1]["path"], "/x/player/playurl?bvid=BV1xx411c7mD&cid=7&fnval=16&fnver=0&fourk=1");
        EXPECT_EQ(gets[2]["path"], "/a.m4a");
        for (auto const& request : gets) {
            EXPECT_EQ(request["route"], "direct");
            EXPECT_EQ(request["agent"], VIDEO_SITE_USER_AGENT);
            EXPECT_EQ(request["referer"], HOME_PAGE);
        }
    }
}

// The second run is for a different material, so the test shows that the flag covers the whole
// process and not one material.
TEST_F(LearnVideoLinkHeld, ASecondRunWhileOneDownloadsIsRefusedAtOnce)
{
    auto stream = audio_file();
    stream["hold"] = true;
    serve(stream);
    // Started without waiting, since the answer cannot come before release(). The doubled braces
    // are fmt's escape: the text sent is {"id":N}.
    auto first = bridge.start("learn_asr_from_material", fmt::format(R"({{"id":{}}})", m_material));
    // Wait until the first run has its audio request at the site.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The third request is the audio stream, so from then on the run is known to be inside its
    // download. The deadline turns a run that never gets there into a failure and not a hang.
    while (m_site->gets().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(m_site->gets().size(), 3u);
    EXPECT_TRUE(asr_material_busy());

    auto other = add_material(add_topic("另一课"), "别的", "BV1234567890");
    // The first run is held until the test lets it go: a refusal that waited for it would never answer.
    EXPECT_EQ(refusal("learn_asr_from_material", { { "id", other } }), MATERIAL_RUN_BUSY);
    EXPECT_EQ(m_site->gets().size(), 3u) << "the refused run asked the site nothing";

    m_site->release();
    // A bounded wait, so a run that never finishes fails the test here before get() could block
    // for good.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    auto answer = first.get();
    ASSERT_TRUE(answer.ok) << answer.body;
    // The flag is free again: the next run starts (and fails at its own blank link).
    set_source("  ");
    EXPECT_EQ(refused(), "这份材料没有网址。自动识别需要 B 站视频链接。");
}

TEST_F(LearnVideoLink, FailuresOfTheRunItselfFreeTheFlagAndSendNothing)
{
    // The site would answer a full run correctly, so a refusal below can only come from the run's
    // own checks, and the empty request list means something.
    serve(audio_file());
    // A deleted material.
    call("learn_material_delete", { { "id", m_material } });
    EXPECT_EQ(refused(), fmt::format("这份学习材料已不存在（id={}）", m_material));
    EXPECT_TRUE(events().empty());
    // Deleting only marks the row, so clearing deleted_at brings the same material back for the
    // next steps.
    sql(fmt::format("UPDATE learn_material SET deleted_at = NULL WHERE id = {}", m_material));
    // A blank link.
    set_source(" \t ");
    EXPECT_EQ(refused(), "这份材料没有网址。自动识别需要 B 站视频链接。");
    EXPECT_TRUE(events().empty());
    // No speech model: refused before the run takes the flag or sends anything.
    auto model_root = g_material->resources() / "resources";
    auto moved = g_material->resources() / "moved";
    fs::rename(model_root, moved);
    // The link is still blank at this point, yet the answer is about the model: the model is
    // checked before the link.
    EXPECT_EQ(refused(), asr_model_missing_text());
    // Put back at once because the model is shared by the whole suite.
    fs::rename(moved, model_root);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(m_site->gets().empty());
    // The recognition ends abnormally: the run's own prefix, and the flag and the work folder are released.
    set_source("BV1xx411c7mD");
    // Throws where an engine would normally return an error, so it tests that the run catches
    // exceptions and turns them into an answer.
    struct Throwing final : AsrEngine {
        ErrorOr<void> run(AsrRun const&, std::function<ErrorOr<void>(AsrWindow const&)> const&) const override
        {
            throw std::runtime_error("engine blew up");
        }
    };
    g_engine = std::make_shared<Throwing>();
    // One round could not show that the flag was freed. The second has to reach the site again,
    // which brings the count from 3 to 6.
    for (int round = 1; round <= 2; ++round) {
        auto answer = refused();
        EXPECT_TRUE(answer.starts_with("转写任务失败：")) << answer;
        EXPECT_FALSE(asr_material_busy());
        EXPECT_TRUE(fs::is_empty(m_tmp.path()));
        // The second run was not refused as busy: it went to the site again.
        EXPECT_EQ(m_site->gets().size(), 3u * round);
    }
    EXPECT_EQ(call("learn_material_get", { { "id", m_material } })["transcript"], Json(""));
}

TEST_F(LearnVideoLink, EveryBadAnswerGivesItsTextAndNothingAfterIt)
{
    constexpr char const* NO_CID = "视频信息里没有 cid";
    constexpr char const* NOT_HTTP = "音轨地址不是 http(s)，已拒绝下载";
    // Nothing listens on this port. If the address check let a request through, it would fail to
    // connect and give another text than NOT_PUBLIC.
    auto closed = closed_port();
    auto answer_json = [](Json value) { return Json { { "json", std::move(value) } }; };
    auto dash = [&](Json audio) {
        return answer_json({ { "code", 0 }, { "data", { { "dash", { { "audio", audio } } } } } });
    };
    auto one_stream = [&](std::string const& address) {
        return dash({ { { "bandwidth", 1 }, { "baseUrl", address } } });
    };
    struct Case {
        std::string label;
        std::string source;
        Json view;
        Json play;
        Json stream;
        std::string answer;
        // Whether the run got as far as the download.
        bool downloading;
        // The answer only begins with `answer`.
        bool prefix { false };
    };
    Json good_stream = { { "file", g_material->audio().string() } };
    auto good_play = playurl(stream_url("/a.m4a"));
    // The rows follow the order of the run: link, video information, audio address, stream.
    // Everything before the tested step is good. In "7201 s" the length is 120.02 minutes, which
    // rounds to 120, so the text says 120 minutes is over 120. In "code above i64" the number does
    // not fit a signed 64-bit integer and becomes -1.
    std::vector<Case> cases {
        { "no id", "https://example.com/watch?v=1", view(), good_play, good_stream,
            "这个网址里没有找到 B 站视频号（BV 号）。自动识别目前只支持 B 站视频。", false },
        { "not JSON", "BV1xx411c7mD", Json { { "body", "<html>" } }, good_play, good_stream,
            "B 站返回的不是合法 JSON：", false, true },
        { "a list", "BV1xx411c7mD", answer_json(Json::array({ 1 })), good_play, good_stream,
            "拿视频信息失败（code -1：没有说明）", false },
        { "code -404", "BV1xx411c7mD", answer_json({ { "code", -404 }, { "message", "啥都木有" } }), good_play,
            good_stream, "拿视频信息失败（code -404：啥都木有）", false },
        { "code -404 bare", "BV1xx411c7mD", answer_json({ { "code", -404 } }), good_play, good_stream,
            "拿视频信息失败（code -404：没有说明）", false },
        { "code above i64", "BV1xx411c7mD", answer_json({ { "code", 18446744073709551615ull } }), good_play,
            good_stream, "拿视频信息失败（code -1：没有说明）", false },
        { "no data", "BV1xx411c7mD", answer_json({ { "code", 0 } }), good_play, good_stream,
            "B 站没有返回视频信息（视频可能不存在、已删除或需要登录）", false },
        { "data not object", "BV1xx411c7mD", answer_json({ { "code", 0 }, { "data", 3 } }), good_play, good_stream,
            NO_CID, false },
        { "part beyond", "BV1xx411c7mD?p=3",
            answer_json({ { "code", 0 }, { "data", { { "pages", { { { "cid", 1 } }, { { "cid", 2 } } } } } } }),
            good_play, good_stream, "这个视频只有 2 个分 P，没有第 3 个", false },
        { "cid missing", "BV1xx411c7mD",
            answer_json({ { "code", 0 }, { "data", { { "pages", { Json::object() } } } } }), good_play, good_stream,
            NO_CID, false },
        { "cid negative", "BV1xx411c7mD", answer_json({ { "code", 0 }, { "data", { { "cid", -5 } } } }), good_play,
            good_stream, NO_CID, false },
        { "7201 s", "BV1xx411c7mD", view(7201), good_play, good_stream,
            "这个视频 120 分钟，超过 120 分钟的上限。长视频请先自己剪出一段再导入。", false },
        { "9000 s", "BV1xx411c7mD", view(9000), good_play, good_stream,
            "这个视频 150 分钟，超过 120 分钟的上限。长视频请先自己剪出一段再导入。", false },
        { "play code", "BV1xx411c7mD", view(), answer_json({ { "code", -10403 }, { "message", "风控" } }), good_stream,
            "拿音频地址失败（code -10403：风控）", false },
        { "no dash", "BV1xx411c7mD", view(), answer_json({ { "code", 0 }, { "data", Json::object() } }), good_stream,
            "这个视频没有可下载的音轨（可能是番剧、付费内容、已下架，或是直播回放）", false },
        { "empty list", "BV1xx411c7mD", view(), dash(Json::array()), good_stream, "音轨列表是空的", false },
        { "ftp", "BV1xx411c7mD", view(), one_stream("ftp://cdn.vsite.test/a.m4a"), good_stream, NOT_HTTP, false },
        { "upper case", "BV1xx411c7mD", view(), one_stream(stream_url("/a.m4a").replace(0, 4, "HTTP")), good_stream,
            NOT_HTTP, false },
        { "private", "BV1xx411c7mD", view(), one_stream("http://10.0.0.1/a.m4a"), good_stream, NOT_PUBLIC, true },
        { "loopback elsewhere", "BV1xx411c7mD", view(), one_stream(fmt::format("http://127.0.0.1:{}/a.m4a", closed)),
            good_stream, NOT_PUBLIC, true },
        { "403", "BV1xx411c7mD", view(), good_play, { { "status", 403 }, { "reason", "Nope" } },
            "下载音频失败：服务器返回 403 Forbidden", true },
        { "empty", "BV1xx411c7mD", view(), good_play, { { "size", 0 } }, "下载回来的音频是空的", true },
        { "stall", "BV1xx411c7mD", view(), good_play,
            { { "file", g_material->audio().string() }, { "stall_after", 4096 } }, "下载音频中断：", true, true },
        { "too large", "BV1xx411c7mD", view(), good_play, { { "size", TEST_DOWNLOAD_LIMIT + 1 } },
            "下载音频失败：音频超过 4 MiB 上限", true },
        { "too large unsized", "BV1xx411c7mD", view(), good_play,
            { { "size", TEST_DOWNLOAD_LIMIT + 1 }, { "chunked", true } }, "下载音频失败：音频超过 4 MiB 上限", true },
        { "redirect to loopback", "BV1xx411c7mD", view(), good_play,
            { { "redirect", fmt::format("http://127.0.0.1:{}/a.m4a", closed) } }, NOT_PUBLIC, true },
        { "redirect to private", "BV1xx411c7mD", view(), good_play, { { "redirect", "http://192.168.1.1/a.m4a" } },
            NOT_PUBLIC, true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        m_site->script({ { "view", row.view }, { "playurl", row.play }, { "streams", { { "/a.m4a", row.stream } } } });
        // Lets go of a stream that the row before may have left stalled, so it does not linger at
        // the site while the next row runs.
        m_site->release();
        set_source(row.source);
        clear_events();
        auto answer = refused();
        // Some texts end with the reason given by the JSON reader or the transfer, and only their
        // fixed beginning is compared.
        if (row.prefix)
            EXPECT_TRUE(answer.starts_with(row.answer)) << answer;
        else
            EXPECT_EQ(answer, row.answer);
        // A wrong scheme, as in "ftp", is refused before the download stage is announced, but a
        // private address only after it. The two refusals therefore differ in their events.
        auto expected = row.downloading ? std::vector<Event> { { "resolve", 0, 0 }, { "download", 0, 0 } }
                                        : std::vector<Event> { { "resolve", 0, 0 } };
        auto seen = events();
        // A stalled download may have reported a percentage before it broke off; nothing comes after the failure.
        std::erase_if(seen, [](Event const& event) { return event.stage == "download" && event.total == 100; });
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(fs::is_empty(m_tmp.path())) << "a work folder was left behind";
        EXPECT_FALSE(asr_material_busy());
    }
    // Not one of the failed runs stored anything, not even those that had received part of the
    // audio.
    EXPECT_EQ(call("learn_material_get", { { "id", m_material } })["transcript"], Json(""));
    // The redirect's target was never asked.
    for (auto const& request : m_site->requests())
        EXPECT_NE(request["route"], "tunnel") << request.dump();
}

// The run must still succeed: a proxy that cannot be reached costs each request one failed attempt
// and one log line, and the direct retry brings the answer.
TEST_F(LearnVideoLink, ADeadProxyIsPassedByOnceForEachRequest)
{
    serve(audio_file());
    m_env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    StderrCapture capture;
    capture.start();
    auto answer = run();
    auto log = capture.stop();
    EXPECT_EQ(answer, Json(g_material->transcript));
    auto gets = m_site->gets();
    ASSERT_EQ(gets.size(), 3u);
    // One line for each request, each followed by the direct answer.
    EXPECT_EQ(count_net_lines(log), 3u) << log;
    // Checks the end of the line too, newline included, so the log says that the direct retry
    // follows.
    EXPECT_NE(log.find("），改直连重试一次\n"), std::string::npos) << log;
    for (auto const& request : gets)
        EXPECT_EQ(request["route"], "direct");
}

// The fake site plays the proxy as well, on the same port, and notes for each request which way it
// came.
TEST_F(LearnVideoLink, ThroughAWorkingProxyEveryRequestTakesIt)
{
    serve(audio_file());
    m_env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", m_site->port()));
    StderrCapture capture;
    capture.start();
    auto answer = run();
    auto log = capture.stop();
    EXPECT_EQ(answer, Json(g_material->transcript));
    EXPECT_EQ(count_net_lines(log), 0u) << log;
    auto requests = m_site->requests();
    // One more than the three of a direct run, because the audio stream needs a CONNECT before its
    // GET.
    ASSERT_EQ(requests.size(), 4u) << requests.dump();
    EXPECT_EQ(requests[0]["route"], "proxy");
    EXPECT_EQ(requests[1]["route"], "proxy");
    // The stream's checked address is tunnelled to, so the proxy cannot resolve the name to somewhere else.
    EXPECT_EQ(requests[2]["method"], "CONNECT");
    EXPECT_EQ(requests[2]["path"], fmt::format("127.0.0.1:{}", m_site->port()));
    EXPECT_EQ(requests[3]["route"], "tunnel");
    EXPECT_EQ(requests[3]["path"], "/a.m4a");
}

// The direct retry is for a proxy that gives no answer at all. Once 8192 bytes have come through,
// the break is reported as it is and the download is not started again.
TEST_F(LearnVideoLink, AStallThroughTheProxyAfterTheFirstBytesIsNotRepeatedDirectly)
{
    auto stream = audio_file();
    stream["stall_after"] = 8192;
    serve(stream);
    m_env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", m_site->port()));
    StderrCapture capture;
    capture.start();
    auto answer = refused();
    auto log = capture.stop();
    // Frees the stalled stream at the site before the fixture is taken down.
    m_site->release();
    EXPECT_TRUE(answer.starts_with("下载音频中断：")) << answer;
    EXPECT_EQ(count_net_lines(log), 0u) << log;
    auto audio_requests = 0;
    for (auto const& request : m_site->gets())
        audio_requests += request["path"] == "/a.m4a";
    // A retry by either route would make this 2, since gets() counts tunnelled and direct requests
    // alike.
    EXPECT_EQ(audio_requests, 1);
}
