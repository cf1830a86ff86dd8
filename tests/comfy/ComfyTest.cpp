/*
 * Drives the ComfyUI client against a scripted local server, from parsing its config and building
 * graphs up to the status and generate commands and the workflow image step. The plain tests hand
 * text or values to the readers and builders and need no server. The fixture tests write the
 * fake's port into comfy.json, let the client find it there, and then compare the outcome with the
 * requests the fake recorded. Settings sent to the fake stay in force until they are overwritten,
 * so the order of calls and of table rows matters.
 */
#include "comfy/Commands.h"
#include "common/Crypto.h"
#include "net/Peers.h"
#include "support/CommandFixture.h"
#include "workflow/Executor.h"
#include "workflow/Paths.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Runs the Python script as the server. Tests steer its answers with configure and read back what
// the client sent with recorded.
class FakeComfy : public ScriptedServer {
public:
    FakeComfy()
        : ScriptedServer("tests/comfy/fake_comfy.py", {}, "")
    {
    }
    // Settings add to those sent before. To undo one, send it again with its neutral value, as {
    // "stats_status", 200 } does after a case that used 500.
    void configure(Json const& settings) { post("/__config", settings); }
    Json recorded() { return requests(); }

private:
    // Returns void because the fatal gtest assertions below can only be used in a function without
    // a return value. A failure ends this function, not the calling test.
    void post(std::string const& path, Json const& body)
    {
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.method = "POST";
        request.url = url(path);
        request.body = body.dump();
        // No proxy, so that proxy settings of the machine cannot divert a request meant for the
        // loopback address.
        auto client = Net::HttpClient::build({ .user_agent = "test", .proxy = Net::ProxyMode::None });
        ASSERT_TRUE(client);
        auto answer = client->send(request);
        ASSERT_TRUE(answer && answer->status == 200);
    }
};

// The folders are globals because register_for_tests is passed as a plain function and has no
// fixture to read them from. SetUp fills them anew for each test.
fs::path g_settings;
fs::path g_workflows;

void register_for_tests(CommandRegistry& registry)
{
    // The settings folder is read once, when this runs, so g_settings must be set by then; the
    // workflows folder is read again at each call of the lambda. The wait is cut to 2 seconds with
    // a poll every 50 ms to keep failures quick. Replace is registered here, yet the test of
    // image_generate_now expects earlier pictures to be kept.
    register_comfy_commands(registry,
        { .comfy = { .settings_folder = g_settings,
              .wait = std::chrono::milliseconds(2000),
              .poll_interval = std::chrono::milliseconds(50),
              .name_taken = ComfyNameTaken::Replace },
            .folder = []() -> std::optional<fs::path> { return g_workflows; } });
}

// The paths below the folder, relative, sorted.
std::vector<std::string> files_below(fs::path const& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    // With the error code overload a folder that does not exist gives an empty list instead of an
    // exception. Tests that expect nothing to be written rely on this, as SetUp does not create
    // the workflows folder.
    for (auto const& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file())
            found.push_back(fs::relative(entry.path(), folder).string());
    }
    // Directory order is unspecified, so the list is sorted before tests compare it.
    std::sort(found.begin(), found.end());
    return found;
}

class Comfy : public CommandFixture {
protected:
    Comfy()
        : CommandFixture({ register_for_tests })
    {
    }
    void SetUp() override
    {
        // The globals and comfy.json come before the base SetUp, so that they are in place for
        // whatever it runs. The workflows folder is only named here, not created.
        g_settings = dir / "documents" / "velmorune";
        g_workflows = g_settings / "workflows";
        fs::create_directories(g_settings);
        use_port(fake.port());
        CommandFixture::SetUp();
    }
    // The doubled braces are fmt escapes: port 8190 is written as {"port": 8190}. StatusTable
    // calls this between commands, so the file has to be read anew for each one.
    void use_port(int port) { write_text(g_settings / "comfy.json", fmt::format(R"({{"port": {}}})", port)); }

    // The same short times as the registered commands, for tests that call comfy_generate directly
    // and need to choose what happens when a name is taken.
    ComfyOptions options(ComfyNameTaken name_taken = ComfyNameTaken::Replace) const
    {
        return { .settings_folder = g_settings,
            .wait = std::chrono::milliseconds(2000),
            .poll_interval = std::chrono::milliseconds(50),
            .name_taken = name_taken };
    }
    // A complete job with values in range, so a test changes only the field it is about. Its
    // picture is named from product, shot and size: 保温杯-主图-800x800.png.
    static ComfyRequest request(std::string prompt = "一只白色保温杯，木桌，侧光")
    {
        return { .prompt = std::move(prompt),
            .negative = "blurry",
            .dir = "商品",
            .product = "保温杯",
            .shot = "主图",
            .checkpoint = std::nullopt,
            .reference = std::nullopt,
            .cfg = 7.5,
            .seed = 42,
            .width = 800,
            .height = 800,
            .steps = 20 };
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", fake.port()); }
    // The request paths the fake received, in order.
    std::vector<std::string> paths()
    {
        std::vector<std::string> found;
        for (auto const& request : fake.recorded())
            found.push_back(request["path"].get<std::string>());
        return found;
    }
    // Gives the whole body of the first /prompt request on record, with the graph under "prompt",
    // or null if there was none. After an earlier generation, reset the fake first or the older
    // graph comes back.
    Json submitted_graph()
    {
        for (auto const& request : fake.recorded()) {
            if (request["path"] == "/prompt")
                return Json::parse(request["body"].get<std::string>());
        }
        return {};
    }

    // A member, so the server is constructed before SetUp asks for its port.
    FakeComfy fake;
};

using Texts = std::vector<std::string>;

} // namespace

TEST(ComfyConfig, PortRules)
{
    struct Case {
        char const* text;
        std::uint16_t port;
    };
    // Anything unusable falls back to 8188, and 1024 is the lowest port taken. The range must be
    // checked before narrowing to 16 bits: 70000 would wrap to 4464 and -9000 to 56536, both of
    // which look acceptable. Text after the closing brace spoils the whole file, while an unknown
    // key does not, and in an array the first element is the port.
    Case const cases[] = {
        { R"({"port": 8190})", 8190 },
        { R"({"port": 8190, "host": "x"})", 8190 },
        { "[8191, true]", 8191 },
        { R"({"port": "8190"})", 8188 },
        { R"({"port": 80})", 8188 },
        { R"({"port": 1023})", 8188 },
        { R"({"port": 1024})", 1024 },
        { R"({"port": 70000})", 8188 },
        { R"({"port": -9000})", 8188 },
        { R"({"port": 8190.5})", 8188 },
        { R"({"port": 8190} x)", 8188 },
        { "[]", 8188 },
        { "{}", 8188 },
        { "", 8188 },
        { "port = 8190", 8188 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(comfy_port_from_text(c.text), c.port) << c.text;
    TempDir empty;
    // A folder without comfy.json gives the default port too.
    EXPECT_EQ(comfy_config_port(empty.path()), 8188);
    EXPECT_EQ(
        comfy_default_checkpoints_dir(empty.path()), empty.path() / "comfy" / "ComfyUI" / "models" / "checkpoints");
}

TEST(ComfyConfig, FileNameSlugAndReferenceName)
{
    // Characters that file names cannot hold become "_", white space becomes "-", control
    // characters vanish, and both marks are trimmed from the ends, so "__--x--__" leaves "x". The
    // last row has 43 characters and is cut to 40; the limit counts characters, not bytes, as
    // those 40 take 120 bytes in UTF-8.
    std::pair<char const*, char const*> const slugs[] = {
        { "春季 新品/海报", "春季-新品_海报" },
        { "  a:b*c?d\"e<f>g|h\\i  ", "a_b_c_d_e_f_g_h_i" },
        { "__--x--__", "x" },
        { "tab\there\u3000full", "tabhere-full" }, // a tab is a control character first
        { "bell\x07\x7f", "bell" },
        { "", "" },
        { "///", "" },
        { "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出来",
            "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十" },
    };
    for (auto const& [text, slug] : slugs)
        EXPECT_EQ(file_name_slug(text), slug) << text;
    // Quotes and line breaks are dropped because the name goes into a quoted multipart header,
    // where they would end the value or start a new header line. If only blanks remain, the name
    // is ref.png.
    EXPECT_EQ(comfy_reference_name("a\"b\r\nContent-Type: x.png"), "abContent-Type: x.png");
    EXPECT_EQ(comfy_reference_name(" \r\n\" "), "ref.png");
}

TEST(ComfyReplies, HistoryAndCheckpointReaders)
{
    // The first image with a name wins. The entry with an empty filename is passed over, a
    // subfolder that is not text counts as empty, and a missing type means "output".
    auto image = comfy_history_image(
        R"({"p":{"outputs":{"1":{"images":[{"filename":""},{"filename":"a.png","subfolder":7}]},"2":{"images":[{"filename":"b.png"}]}}}})",
        "p");
    ASSERT_TRUE(image && *image);
    EXPECT_EQ(**image, (ComfyImageRef { "a.png", "", "output" }));
    for (auto const* text :
        { "{}", R"({"p": 3})", R"({"p":{"outputs":{"1":{"images":"x"}}}})", R"({"p":{"outputs":[]}})" }) {
        // Three outcomes are kept apart: an image, no image yet, and an error. JSON without a
        // usable image is "not yet", so a caller goes on polling; only text that is not JSON is an
        // error.
        auto waiting = comfy_history_image(text, "p");
        ASSERT_TRUE(waiting) << text;
        EXPECT_FALSE(*waiting) << text;
    }
    EXPECT_TRUE(comfy_history_image("<html>", "p").error().starts_with("读历史记录失败："));

    // The names sit in the first element of ckpt_name, and entries that are not text are skipped:
    // ["a",1,"b",null] gives a and b.
    EXPECT_EQ(comfy_checkpoint_list_from_text(
                  R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["a",1,"b",null],{}]}}}})")
                  .value(),
        (Texts { "a", "b" }));
    // A ckpt_name that is text, or an array whose first element is text, counts as no list at all
    // and not as an empty one.
    for (auto const* text : { R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":"a"}}}})",
             R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":["a"]}}}})", R"({"x":1})", "[]" })
        EXPECT_EQ(comfy_checkpoint_list_from_text(text).error(), "ComfyUI 的响应里没有 checkpoint 列表。") << text;
    EXPECT_TRUE(comfy_checkpoint_list_from_text("nope").error().starts_with("节点信息不是 JSON："));
}

TEST(ComfyReplies, GraphsByteForByte)
{
    // The seed is 2^64 - 1, the largest 64-bit value. Held as a signed integer it would print as
    // -1, and as a double it would lose its last digits.
    auto graph
        = build_comfy_graph("猫", "blurry", "base.safetensors", "zvk", 7.5, 18446744073709551615ull, 800, 600, 20);
    // A link such as ["4",1] names a node and the index of one of its outputs. Width and height
    // differ, so a swap of the two would show.
    EXPECT_EQ(json_compact(graph),
        R"({"3":{"class_type":"KSampler","inputs":{"cfg":7.5,"denoise":1.0,"latent_image":["5",0],"model":["4",0],)"
        R"("negative":["7",0],"positive":["6",0],"sampler_name":"euler","scheduler":"normal",)"
        R"("seed":18446744073709551615,"steps":20}},)"
        R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"base.safetensors"}},)"
        R"("5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":1,"height":600,"width":800}},)"
        R"("6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"猫"}},)"
        R"("7":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"blurry"}},)"
        R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},)"
        R"("9":{"class_type":"SaveImage","inputs":{"filename_prefix":"zvk","images":["8",0]}}})");
    // The reference adds a load node and an encode node, then points the sampler's latent_image at
    // node 11 instead of the empty latent from node 5.
    add_comfy_reference(graph, "ref (1).png", 1.7);
    EXPECT_EQ(json_compact(graph["10"]), R"({"class_type":"LoadImage","inputs":{"image":"ref (1).png"}})");
    EXPECT_EQ(json_compact(graph["11"]), R"({"class_type":"VAEEncode","inputs":{"pixels":["10",0],"vae":["4",2]}})");
    EXPECT_EQ(json_compact(graph["3"]["inputs"]["latent_image"]), R"(["11",0])");
    // Keys are ordered as text, so "10" comes before "3".
    EXPECT_TRUE(json_compact(graph).starts_with(R"({"10":)"));
    // Finite strengths are clamped to 0.05 through 1.0, so 1.7 gives 1.0 and 0.0 gives 0.05.
    // Values that are not finite take the default 0.65, which is why minus infinity does not end
    // up at 0.05.
    std::pair<double, char const*> const denoises[] = { { 1.7, "1.0" }, { 0.0, "0.05" }, { std::nan(""), "0.65" },
        { 0.4, "0.4" }, { -std::numeric_limits<double>::infinity(), "0.65" } };
    for (auto const& [given, written] : denoises) {
        auto again = build_comfy_graph("猫", "", "m", "zvk", std::nan(""), 1, 256, 256, 1);
        // JSON has no form for NaN, so such a cfg is written as null and the graph still parses.
        EXPECT_TRUE(again["3"]["inputs"]["cfg"].is_null());
        add_comfy_reference(again, "r.png", given);
        EXPECT_EQ(json_compact(again["3"]["inputs"]["denoise"]), written) << given;
    }
}

TEST_F(Comfy, StatusTable)
{
    // A port with no listener, so the cases that are not running fail to connect instead of
    // reaching the fake.
    auto const closed = closed_port();
    struct Case {
        char const* name;
        bool running;
        bool venv;
        bool main_py;
        Json server;
        bool reachable;
        bool installed;
        std::string hint;
    };
    auto const running_base = base();
    auto const closed_base = fmt::format("http://127.0.0.1:{}", closed);
    // "installed" is judged from the disk and needs both the venv's comfy and main.py, so the venv
    // alone gives false. It is independent of "reachable": the running cases have no files and
    // report false. With an empty checkpoint list the hint names the server's own folder if it
    // gives one, and a general place otherwise.
    Case const cases[] = {
        { "not running, not installed", false, false, false, Json::object(), false, false,
            fmt::format(
                "没有检测到 ComfyUI（{}）。出图需要它在本机运行：先装好并启动，再回来点「重新检测」。", closed_base) },
        { "not running, installed", false, true, true, Json::object(), false, true,
            "ComfyUI 装了但没在运行。在终端启动它（comfy launch），再回来点「重新检测」。" + closed_base },
        { "venv without main.py", false, true, false, Json::object(), false, false,
            fmt::format(
                "没有检测到 ComfyUI（{}）。出图需要它在本机运行：先装好并启动，再回来点「重新检测」。", closed_base) },
        { "no checkpoints, a folder", true, false, false, { { "checkpoints", Json::array() } }, true, false,
            "ComfyUI 连上了，但它一个 checkpoint 都没有。把整合版 `.safetensors` "
            "放进这个目录，再点「重新检测」：/srv/comfy/models/"
            "checkpoints" },
        { "no checkpoints, no folder", true, false, false, { { "checkpoints", Json::array() }, { "folder", nullptr } },
            true, false,
            "ComfyUI 连上了，但它一个 checkpoint 都没有。把整合版 `.safetensors` 放进 ComfyUI 自己的 "
            "models/checkpoints "
            "目录，再点「重新检测」。" },
        { "checkpoints", true, false, false, { { "checkpoints", { "a", "b" } }, { "folder", "/x" } }, true, false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case installed, which would otherwise count for this one.
        fs::remove_all(g_settings / "comfy");
        if (c.venv)
            write_text(g_settings / "comfy" / "venv" / "bin" / "comfy", "#!/bin/sh\n");
        if (c.main_py)
            write_text(g_settings / "comfy" / "ComfyUI" / "main.py", "");
        use_port(c.running ? fake.port() : closed);
        fake.configure(c.server);
        auto const status = call("comfy_status");
        EXPECT_EQ(status["reachable"], c.reachable);
        EXPECT_EQ(status["base"], c.running ? running_base : closed_base);
        EXPECT_EQ(status["installed"], c.installed);
        // Only the last case has an empty hint, and it is also the only one whose server offers
        // models.
        EXPECT_EQ(status["checkpoints"], c.hint.empty() ? Json({ "a", "b" }) : Json::array());
        EXPECT_EQ(status["hint"], c.hint);
    }
    // The reply keeps its keys in the order they were added; sorted by name, "base" would come
    // first.
    EXPECT_EQ(call("comfy_status").begin().key(), "reachable");
}

TEST_F(Comfy, InputsOfGenerateNow)
{
    // Twelve bytes: the eight of the PNG signature and "rest". They only have to come back
    // unchanged after decoding, so no real picture is needed.
    auto const png = std::string("\x89PNG\r\n\x1a\nrest", 12);
    auto const encoded = base64_encode(png);
    struct Case {
        char const* name;
        Json input;
        std::optional<std::string> refusal; // none: accepted
    };
    // Each refused size breaks one rule alone: 1020 is in range but 127.5 times 8, and 4096 is a
    // multiple of 8 but above 2048. Steps and cfg are tried right at their limits, with 30
    // accepted and 30.5 not. White space inside base64 is refused rather than skipped.
    Case const cases[] = {
        { "768", { { "prompt", "x" }, { "size", "768" } }, std::nullopt },
        { "1000x1000", { { "prompt", "x" }, { "size", "1000x1000" } }, std::nullopt },
        { "1020x1020", { { "prompt", "x" }, { "size", "1020x1020" } },
            "边长 1020 不是 8 的倍数。ComfyUI 按 8 像素下采样，不是 8 的倍数会被悄悄改写。" },
        { "4096x4096", { { "prompt", "x" }, { "size", "4096x4096" } }, "边长 4096 超出范围：256–2048。" },
        { "steps 0", { { "prompt", "x" }, { "steps", 0 } }, "「采样步数」必须在 1 到 60 之间，现在是 0。" },
        { "steps 61", { { "prompt", "x" }, { "steps", 61 } }, "「采样步数」必须在 1 到 60 之间，现在是 61。" },
        { "cfg 30", { { "prompt", "x" }, { "cfg", 30 } }, std::nullopt },
        { "cfg 30.5", { { "prompt", "x" }, { "cfg", 30.5 } }, "「CFG」必须在 1 到 30 之间，现在是 30.5。" },
        { "bad base64", { { "prompt", "x" }, { "referenceBase64", "aGVsbG8=x" } }, "参考图解码失败：" },
        { "base64 with white space", { { "prompt", "x" }, { "referenceBase64", "aGVs bG8=" } }, "参考图解码失败：" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Two stages: image_input_from_json checks the types and must succeed here, then
        // image_request_from_input applies defaults and limits, which is where the refusals come
        // from.
        auto const request = image_request_from_input(image_input_from_json(c.input).value());
        if (!c.refusal) {
            EXPECT_TRUE(request) << request.error();
        } else {
            ASSERT_FALSE(request);
            // Only the start is compared, since the base64 message goes on with the decoder's own
            // detail.
            EXPECT_TRUE(request.error().starts_with(*c.refusal)) << request.error();
        }
    }

    auto const defaults = image_request_from_input(image_input_from_json({ { "prompt", "  猫  " } }).value()).value();
    EXPECT_EQ(defaults.prompt, "猫");
    EXPECT_EQ(defaults.negative, DEFAULT_NEGATIVE_PROMPT);
    EXPECT_EQ(defaults.dir, "商品");
    EXPECT_EQ(defaults.width, 1024u);
    EXPECT_EQ(defaults.steps, 20u);
    EXPECT_EQ(defaults.cfg, 7.0);
    // A seed that was not given is drawn below 1,000,000,000, so only its range can be checked.
    EXPECT_LT(defaults.seed, 1'000'000'000u);
    EXPECT_FALSE(defaults.reference);
    // A seed of -1 or null asks for a drawn one, and a negative prompt of blanks falls back to the
    // default.
    for (auto const& seedless : { Json { { "prompt", "x" }, { "seed", -1 }, { "negative", "   " } },
             Json { { "prompt", "x" }, { "seed", nullptr } } }) {
        auto const taken = image_request_from_input(image_input_from_json(seedless).value()).value();
        EXPECT_LT(taken.seed, 1'000'000'000u);
        EXPECT_EQ(taken.negative, DEFAULT_NEGATIVE_PROMPT);
    }
    // Zero is a seed like any other and must not be mistaken for "none given".
    EXPECT_EQ(image_request_from_input(image_input_from_json({ { "prompt", "x" }, { "seed", 0 } }).value())->seed, 0u);

    auto const bare = image_request_from_input(
        image_input_from_json({ { "prompt", "x" }, { "referenceBase64", encoded }, { "denoise", 0.3 } }).value())
                          .value();
    // The "data:image/png;base64," prefix is removed before decoding, so both spellings give the
    // same bytes. Without a denoise the strength is 0.65.
    auto const data_url = image_request_from_input(
        image_input_from_json({ { "prompt", "x" }, { "referenceBase64", "data:image/png;base64," + encoded } }).value())
                              .value();
    EXPECT_EQ(bare.reference->bytes, png);
    EXPECT_EQ(data_url.reference->bytes, png);
    EXPECT_EQ(bare.reference->name, "ref.png");
    EXPECT_EQ(bare.reference->denoise, 0.3);
    EXPECT_EQ(data_url.reference->denoise, 0.65);

    // Wrong types are the dispatcher's argument errors.
    EXPECT_FALSE(image_input_from_json({ { "size", "1" } }));
    EXPECT_FALSE(image_input_from_json({ { "prompt", "x" }, { "steps", 2.5 } }));
    EXPECT_FALSE(image_input_from_json({ { "prompt", "x" }, { "seed", "1" } }));
    // The same type check seen through the command: it has to answer with an error text.
    EXPECT_FALSE(refusal("image_generate_now", { { "input", { { "prompt", 3 } } } }).empty());
}

TEST_F(Comfy, GenerateNowWritesThePictureAndKeepsEarlierOnes)
{
    auto const first = call("image_generate_now",
        { { "input",
            { { "prompt", " 白色保温杯 " }, { "product", "春季 新品/海报" }, { "shot", "主图" },
                { "size", "800x800" } } } });
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it)
        keys.push_back(it.key());
    // The order of the keys in the reply is part of the check, so they are collected in sequence.
    EXPECT_EQ(keys, (Texts { "path", "fileName", "width", "height", "mode", "seconds" }));
    // Product, shot and size joined by "-", with the product turned into a slug first: the space
    // becomes "-" and the slash "_".
    EXPECT_EQ(first["fileName"], "春季-新品_海报-主图-800x800.png");
    EXPECT_EQ(first["path"], (g_workflows / "商品" / "春季-新品_海报-主图-800x800.png").string());
    EXPECT_EQ(first["mode"], "txt2img");
    // The fixed course of a job: is the server up, which models does it have, submit, poll the
    // history, fetch the picture. The history is asked once here because the fake is ready at
    // once.
    EXPECT_EQ(paths(),
        (Texts { "/system_stats", "/object_info/CheckpointLoaderSimple", "/prompt", "/history/p-1", "/view" }));
    auto const view = fake.recorded().back();
    // The query is form-encoded: UTF-8 bytes as percent escapes and a space as "+".
    EXPECT_EQ(view["query"], "filename=zvk_p-1.png&subfolder=%E5%95%86%E5%93%81+%E5%9B%BE&type=output");
    auto const body = submitted_graph();
    EXPECT_EQ(body["client_id"], "zvk-quillstrand");
    // No checkpoint was asked for, so the first one in the server's list is used.
    EXPECT_EQ(body["prompt"]["4"]["inputs"]["ckpt_name"], "base.safetensors");
    EXPECT_EQ(body["prompt"]["6"]["inputs"]["text"], "白色保温杯");
    auto const picture = read_text(first["path"].get<std::string>());
    EXPECT_TRUE(picture.starts_with("\x89PNG"));

    // The first file gets a text of its own, so that an overwrite by the second run would be
    // noticed.
    write_text(first["path"].get<std::string>(), "the first picture");
    auto const second = call("image_generate_now",
        { { "input",
            { { "prompt", "白色保温杯" }, { "product", "春季 新品/海报" }, { "shot", "主图" },
                { "size", "800x800" } } } });
    EXPECT_EQ(second["fileName"], "春季-新品_海报-主图-800x800 (2).png");
    EXPECT_EQ(read_text(first["path"].get<std::string>()), "the first picture");
    EXPECT_EQ(read_text(second["path"].get<std::string>()), picture);
}

TEST_F(Comfy, TwoGenerationsOfOneNameAtOnceKeepBothWhole)
{
    // The results start as failures and each thread writes only its own element, so no lock is
    // needed and a result that was never set fails the test.
    std::vector<Result<ComfyResult>> results(2, fail(""));
    std::thread one([&] { results[0] = comfy_generate(request(), g_workflows, options(ComfyNameTaken::KeepBoth)); });
    std::thread two([&] { results[1] = comfy_generate(request(), g_workflows, options(ComfyNameTaken::KeepBoth)); });
    one.join();
    two.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    // Which job gets the plain name is left open; only the pair of names is fixed. "(2)" sorts
    // first because a space comes before a dot.
    EXPECT_EQ(files_below(g_workflows), (Texts { "商品/保温杯-主图-800x800 (2).png", "商品/保温杯-主图-800x800.png" }));
    // The fake serves both jobs the same picture, so a file cut short or mixed by the other writer
    // would differ.
    EXPECT_EQ(read_text(results[0]->path), read_text(results[1]->path));
}

TEST_F(Comfy, ChecksBeforeAnythingIsWritten)
{
    struct Case {
        char const* name;
        Json server;
        std::optional<std::string> checkpoint;
        std::string prompt;
        std::string expected; // the whole text, or its start when it ends with "…"
        Texts paths;
    };
    auto const address = base();
    // The rows depend on their order, since settings last from one to the next: the third row
    // undoes the 500 of the second, and the default-folder row reuses the empty list of the row
    // before it. The paths column shows how far a job gets before it stops; a blank prompt sends
    // no request at all.
    Case const cases[] = {
        { "blank prompt", Json::object(), std::nullopt, " \n ", "需要一段画面描述：写清楚主体、背景、光线与构图。",
            {} },
        { "not running", { { "stats_status", 500 } }, std::nullopt, "猫",
            fmt::format(
                "连不上本机的 "
                "ComfyUI（{}"
                "）。先在终端启动它，再回来点生成——这里不会退化成「只保存提示词」，那样你会得到一张不存在的图。",
                address),
            { "/system_stats" } },
        { "case differs", { { "stats_status", 200 } }, "Base.safetensors", "猫",
            "服务器上没有这个模型：`Base.safetensors`。现有的是：base.safetensors / 写实 v2.safetensors。",
            { "/system_stats", "/object_info/CheckpointLoaderSimple" } },
        { "empty list, server folder", { { "checkpoints", Json::array() } }, std::nullopt, "猫",
            "ComfyUI 里一个模型都没有。把一个**整合版** `.safetensors` "
            "放进这个目录，再刷新一次：/srv/comfy/models/checkpoints\n（要用整合版 "
            "checkpoint：分离式的 Flux 那套 diffusion model + VAE + text encoder 三个文件不能放这里。）",
            { "/system_stats", "/object_info/CheckpointLoaderSimple", "/internal/folder_paths" } },
        { "empty list, default folder", { { "folder", nullptr } }, std::nullopt, "猫",
            fmt::format(
                "ComfyUI 里一个模型都没有。把一个**整合版** `.safetensors` 放进这个目录，再刷新一次：{}\n（要用整合版 "
                "checkpoint：分离式的 Flux 那套 diffusion model + VAE + text encoder 三个文件不能放这里。）",
                (g_settings / "comfy" / "ComfyUI" / "models" / "checkpoints").string()),
            { "/system_stats", "/object_info/CheckpointLoaderSimple", "/internal/folder_paths" } },
        { "refused",
            { { "checkpoints", { "a" } },
                { "refuse",
                    { { "error", { { "type", "prompt_outputs_failed_validation" } } },
                        { "node_errors", { { "4", "bad" } } } } } },
            std::nullopt, "猫",
            R"(ComfyUI 拒绝了这张图：{"type":"prompt_outputs_failed_validation"}；节点问题：{"4":"bad"})",
            { "/system_stats", "/object_info/CheckpointLoaderSimple", "/prompt" } },
        { "no prompt id", { { "refuse", nullptr }, { "no_prompt_id", true } }, std::nullopt, "猫",
            "ComfyUI 返回里没有 prompt_id。", { "/system_stats", "/object_info/CheckpointLoaderSimple", "/prompt" } },
        { "view gone", { { "no_prompt_id", false }, { "view_status", 404 } }, std::nullopt, "猫",
            "取图失败（HTTP 404）：`zvk_p-1.png` 可能已经被删了。",
            { "/system_stats", "/object_info/CheckpointLoaderSimple", "/prompt", "/history/p-1", "/view" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.configure(c.server);
        // The reset follows configure so that the record holds only this job's requests. It must
        // leave the settings alone, as the job depends on them.
        fake.reset();
        auto job = request(c.prompt);
        job.checkpoint = c.checkpoint;
        auto const generated = comfy_generate(job, g_workflows, options());
        ASSERT_FALSE(generated);
        EXPECT_EQ(generated.error(), c.expected);
        EXPECT_EQ(paths(), c.paths);
        // Even the job that fails at the last step, fetching the picture, leaves no file behind.
        EXPECT_TRUE(files_below(g_workflows).empty());
    }
}

TEST_F(Comfy, WaitingForThePicture)
{
    // Three history replies without a picture, then one with it, which makes the four requests
    // counted below.
    fake.configure({ { "not_ready", 3 } });
    auto job = request();
    // The blanks around the checkpoint are trimmed before it is compared with the server's list.
    job.checkpoint = "  写实 v2.safetensors ";
    // The leading slash must go before joining: std::filesystem would let an absolute right-hand
    // side replace the workflows folder, and the picture would land in /a/b.
    job.dir = "/a/b/";
    job.product = "";
    job.shot = "";
    job.width = job.height = 1024;
    auto const generated = comfy_generate(job, g_workflows, options());
    ASSERT_TRUE(generated) << generated.error();
    // An empty product and an empty shot are filled in as 产品 and 图.
    EXPECT_EQ(generated->path, (g_workflows / "a" / "b" / "产品-图-1024x1024.png").string());
    EXPECT_EQ(submitted_graph()["prompt"]["4"]["inputs"]["ckpt_name"], "写实 v2.safetensors");
    auto const all = paths();
    EXPECT_EQ(std::count(all.begin(), all.end(), "/history/p-1"), 4);

    // An execution error is only the answer once the wait is over.
    fake.configure({ { "history_error", true } });
    auto const started = std::chrono::steady_clock::now();
    auto short_wait = options();
    short_wait.wait = std::chrono::milliseconds(600);
    auto const failed = comfy_generate(request(), g_workflows, short_wait);
    // The lower bound proves that the error in the history did not end the polling early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ComfyUI 执行失败。到它的网页里看那次运行的红色节点（通常是模型或显存问题）。");

    // The error has to be switched off by hand, and the count is far beyond what 600 ms of polling
    // every 50 ms can use up.
    fake.configure({ { "history_error", false }, { "not_ready", 1'000'000 } });
    auto const never = comfy_generate(request(), g_workflows, short_wait);
    ASSERT_FALSE(never);
    // A wait of 600 ms is reported as 1 minute, so a short wait does not read as zero.
    EXPECT_EQ(never.error(), "等了 1 分钟还没出图。到 ComfyUI 网页里看看队列（可能卡在显存不足或模型第一次加载）。");
    // Only the first job left a file; the two that ran out of time added nothing.
    EXPECT_EQ(files_below(g_workflows), Texts { "a/b/产品-图-1024x1024.png" });
}

TEST_F(Comfy, ImageToImageUploadsTheReference)
{
    auto job = request();
    // The name carries a quote and a line break to show the cleaning in a real upload, and the
    // strength 0.0 lies below the minimum.
    job.reference
        = ComfyReference { .bytes = std::string("\x89PNG-ref", 8), .name = "参考\"图\r\n.png", .denoise = 0.0 };
    auto const generated = comfy_generate(job, g_workflows, options());
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->mode, "img2img");
    // The upload is third, after the two checks and before /prompt, because the graph has to name
    // a file the server already holds.
    auto const upload = fake.recorded()[2];
    EXPECT_EQ(upload["path"], "/upload/image");
    ASSERT_EQ(upload["parts"].size(), 2u);
    EXPECT_EQ(upload["parts"][0]["name"], "image");
    EXPECT_EQ(upload["parts"][0]["filename"], "参考图.png");
    EXPECT_EQ(upload["parts"][0]["contentType"], "image/png");
    EXPECT_EQ(upload["parts"][0]["size"], 8);
    EXPECT_EQ(upload["parts"][1]["name"], "overwrite");
    EXPECT_EQ(upload["parts"][1]["text"], "true");
    auto const graph = submitted_graph()["prompt"];
    EXPECT_EQ(graph["10"]["inputs"]["image"], "参考图.png");
    // Raised from 0.0 to the minimum of 0.05.
    EXPECT_EQ(graph["3"]["inputs"]["denoise"], 0.05);

    // The graph takes the image name from the server's reply, not from the request, so a reply
    // without one ends the job.
    fake.configure({ { "upload", { { "subfolder", "" } } } });
    auto const nameless = comfy_generate(job, g_workflows, options());
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), "ComfyUI 没有返回参考图的名字。");
}

TEST_F(Comfy, AWorkflowImageStepUsesTheSameClient)
{
    // comfy_image_step takes no options and finds its settings through the home folder. The
    // temporary home must therefore be in place before the folders are looked up, and the port is
    // written again there.
    ScopedHome home;
    auto const folder = workflows_dir().value();
    write_text(comfy_config_dir() / "comfy.json", fmt::format(R"({{"port": {}}})", fake.port()));
    auto connection = raw();
    // The step below has no prompt, so its text comes from these variables. "input" and "prev"
    // hold the same text, so this test does not settle which of them is used.
    TemplateVariables const variables { { "date", "2026-12-16" }, { "input", "白色保温杯" }, { "prev", "白色保温杯" },
        { "time", "08:00" }, { "workflow", "出图" } };
    auto const output = execute_workflow_step(connection, folder, "image.generate",
        { { "product", "杯" }, { "shot", "详情页" }, { "size", "512" }, { "cfg", 7 } }, variables, comfy_image_step);
    ASSERT_TRUE(output) << output.error().to_string();
    // The step's output is the path of the picture it wrote. The size "512" stands for a square,
    // and the folder is the default 商品.
    EXPECT_EQ(*output, (folder / "商品" / "杯-详情页-512x512.png").string());
    EXPECT_TRUE(read_text(*output).starts_with("\x89PNG"));
    EXPECT_EQ(submitted_graph()["prompt"]["6"]["inputs"]["text"], "白色保温杯");

    // A request the step would never build (its cfg check refuses NaN) still writes a valid graph.
    ImageRequest unchecked;
    unchecked.prompt = "猫";
    unchecked.cfg = std::nan("");
    unchecked.width = unchecked.height = 256;
    // submitted_graph returns the first graph on record, so the one from the workflow step has to
    // be cleared first.
    fake.reset();
    ASSERT_TRUE(comfy_image_step(unchecked, folder));
    EXPECT_TRUE(submitted_graph()["prompt"]["3"]["inputs"]["cfg"].is_null());

    // Without a generator the step is refused as before.
    auto const refused = execute_workflow_step(connection, folder, "image.generate", { { "prompt", "x" } }, variables);
    // The generator is an argument of the step, and leaving it out gives a plain refusal before
    // any picture is made.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "这一版还不能生成图片：ComfyUI 出图还没有接上。");
}
