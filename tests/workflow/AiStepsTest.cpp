/*
 * Runs the llm and copy workflow steps against a fake model server and checks the exact prompts
 * sent, the text returned and the errors reported. use_provider saves and activates a provider,
 * run executes one step with fixed template variables, and received reads back what the fake
 * recorded. The recorded requests are shared state, so they must be reset before a step whose
 * request is to be counted. Blank input, missing parameters and an absent provider or key come
 * back as failed results, marked final or not.
 */
#include "workflow/AiSteps.h"
#include "ai/AiFixture.h"
#include "workflow/Executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// The text goes into both input and prev, so it is copied twice here. Date and time are constants,
// which keeps expanded prompts the same on each run.
TemplateVariables variables_with(std::string prev)
{
    return { { "date", "2026-12-16" }, { "input", prev }, { "prev", prev }, { "time", "08:05" },
        { "workflow", "流程" } };
}

class AiSteps : public AiFixture {
protected:
    void SetUp() override
    {
        AiFixture::SetUp();
        connection = raw();
    }

    // An empty base_url points the provider at the fake server, and a nullopt key saves it without
    // one. Activation takes the id that saving returns, so the two calls cannot be swapped.
    void use_provider(std::optional<std::string> key, std::string base_url = "")
    {
        auto const id = save_provider("openai", base_url.empty() ? fake.url("/v1") : base_url, "m-1", key, "本地");
        call("ai_provider_activate", { { "id", id } });
        // Clears the record so that received() counts just the step's own request.
        fake.reset();
    }

    ErrorOr<std::string> run(std::string_view kind, Json config, std::string prev = "")
    {
        return execute_workflow_step(connection, dir / "workflows", kind, config, variables_with(std::move(prev)));
    }

    // The system prompt and the user message of the one request the fake received.
    std::pair<std::string, std::string> received()
    {
        auto requests = fake.requests();
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function
        // returning void. The check below then keeps requests[0] from being read when nothing
        // arrived.
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty())
            return {};
        // The body is recorded as text, so it needs its own parse. With no system message
        // system_prompt stays empty, which is what the prompt-only llm.complete case expects.
        auto body = Json::parse(requests[0]["body"].get<std::string>());
        std::string system_prompt;
        std::string user;
        for (auto const& message : body["messages"]) {
            if (message["role"] == "system")
                system_prompt = message["content"].get<std::string>();
            if (message["role"] == "user")
                user = message["content"].get<std::string>();
        }
        return { system_prompt, user };
    }

    FakeAi fake;
    Connection connection;
};

} // namespace

TEST_F(AiSteps, PromptsAsTheModelReceivesThem)
{
    use_provider(std::string("sk-test"));
    // The a's end exactly where the steps cut their material, at 12,000 characters, so a single b
    // in the request would reveal a wrong limit.
    std::string const long_input = std::string(12'000, 'a') + std::string(8'000, 'b');
    std::string const material = std::string(12'000, 'a');
    struct Case {
        char const* kind;
        Json config;
        std::string prev;
        std::string system_prompt;
        std::string user;
    };
    // Templates in the config are expanded first: 写{{prev}} with prev 诗 is sent as 写诗. A focus of
    // two spaces counts as unset and drops the 重点保留 clause. copy.title adds the 可参考的素材 block when
    // there is earlier text, and sends the subject alone when prev is empty.
    Case const cases[] = {
        { "llm.complete", { { "prompt", "写{{prev}}" }, { "system", "你是{{workflow}}" } }, "诗", "你是流程", "写诗" },
        { "llm.complete", { { "prompt", "只有提示" } }, "", "", "只有提示" },
        { "llm.summarize", { { "focus", "数字" } }, long_input,
            "把用户给你的文字缩成几句话，重点保留：数字。只输出摘要本身，不要解释你做了什么。", material },
        { "llm.summarize", { { "focus", "  " } }, "原文",
            "把用户给你的文字缩成几句话，只输出摘要本身，不要解释你做了什么。", "原文" },
        { "llm.translate", { { "to", "英文" } }, "你好", "把用户给你的文字译成英文，只输出译文，不要解释。", "你好" },
        { "llm.extract", { { "fields", "姓名, 电话" } }, "张三 123",
            "从用户给你的文字里抽取这些字段：姓名, "
            "电话。只输出一个 JSON 对象，键用字段名；没提到的给空字符串。不要解释，不要 Markdown 围栏。",
            "张三 123" },
        { "copy.title", { { "about", "{{workflow}}杯" } }, "",
            "你在写电商与内容营销的标题。为下面这个东西写 8 个标题：前 4 个直白说清卖点，后 4 "
            "个用提问或数字抓住注意。每行一个标题，不要编号，不要解释，不要加引号。",
            "流程杯" },
        { "copy.title", { { "about", "杯子" } }, long_input,
            "你在写电商与内容营销的标题。为下面这个东西写 8 个标题：前 4 个直白说清卖点，后 4 "
            "个用提问或数字抓住注意。每行一个标题，不要编号，不要解释，不要加引号。",
            "杯子\n\n可参考的素材：\n" + material },
        { "copy.sellingPoints", { { "audience", "学生" } }, "素材",
            "从用户给你的素材里提炼 5 条卖点，面向「学生」这群人。每条一行，写成「特点 + "
            "对买家的好处」，用素材里已有的事实，不要编造参数、价格或功效。",
            "素材" },
        { "copy.sellingPoints", Json::object(), "素材",
            "从用户给你的素材里提炼 5 条卖点。每条一行，写成「特点 + "
            "对买家的好处」，用素材里已有的事实，不要编造参数、价格或功效。",
            "素材" },
        { "copy.platform", { { "platform", "小红书" } }, "文字",
            "把用户给你的文字改写成适合「小红书」发布的版本：保留全部事实，换掉不适合这个平台的腔调与结构，"
            "不要加标签墙，不要解释你做了什么。",
            "文字" },
        { "copy.polish", { { "tone", "轻松" } }, "文字",
            "把用户给你的文字改成一个人自然写出来的样子，语气偏「轻松」：去掉套话与排比，事实一个都不改。"
            "只输出改写后的文字。",
            "文字" },
        { "copy.polish", Json::object(), "文字",
            "把用户给你的文字改成一个人自然写出来的样子：去掉套话、排比和「首先 / 其次 / "
            "总之」这类连接词，句子长短交错，事实一个都不改。只输出改写后的文字。",
            "文字" },
    };
    for (auto const& c : cases) {
        fake.reset();
        auto output = run(c.kind, c.config, c.prev);
        ASSERT_TRUE(output) << c.kind << ": " << output.error().to_string();
        // The fake answers with the model name and the user message, so 写诗 comes back as "[m-1]
        // 写诗".
        EXPECT_EQ(*output, "[m-1] " + c.user) << c.kind;
        auto const [system_prompt, user] = received();
        EXPECT_EQ(system_prompt, c.system_prompt) << c.kind;
        EXPECT_EQ(user, c.user) << c.kind;
    }
}

// The input is blank in each row, so the rows naming a missing parameter also show that parameters
// are checked before input. llm.translate without `to` fails as final; with `to` it reaches the
// blank-input error, which is not final.
TEST_F(AiSteps, BlankInputIsRetriedAndMissingParametersAreNot)
{
    use_provider(std::string("sk-test"));
    struct Case {
        char const* kind;
        Json config;
        std::string text;
        bool final;
    };
    Case const cases[] = {
        { "llm.summarize", Json::object(), "上一步没有内容可以摘要。检查一下前面几步的输出。", false },
        { "llm.translate", { { "to", "英文" } }, "上一步没有内容可以翻译。", false },
        { "llm.translate", Json::object(), "这一步缺少参数 `to`（需要字符串）。", true },
        { "llm.extract", { { "fields", "a" } }, "上一步没有内容可以抽取。检查一下前面几步的输出。", false },
        { "copy.sellingPoints", Json::object(), "上一步没有内容可以提炼卖点。检查一下前面几步的输出。", false },
        { "copy.platform", Json::object(), "这一步缺少参数 `platform`（需要字符串）。", true },
        { "copy.platform", { { "platform", "x" } }, "上一步没有内容可以改写。", false },
        { "copy.polish", Json::object(), "上一步没有内容可以润色。", false },
        { "copy.title", Json::object(), "这一步缺少参数 `about`（需要字符串）。", true },
    };
    for (auto const& c : cases) {
        auto output = run(c.kind, c.config, " \n ");
        ASSERT_FALSE(output) << c.kind;
        EXPECT_EQ(output.error().to_string(), c.text);
        EXPECT_EQ(output.error().is_final(), c.final) << c.kind;
    }
    // Nothing resets the fake inside the loop, so this one check covers all the rows: a refused
    // step sends no request.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AiSteps, ProvidersAndKeys)
{
    // Must run before the first use_provider call, while no provider is configured.
    auto none = run("llm.complete", { { "prompt", "x" } });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_final());
    EXPECT_EQ(none.error().to_string(), "还没有配置 AI 提供方，请先在设置里填一个模型再跑这一步。");

    // A model server on this machine is called without credentials.
    use_provider(std::nullopt);
    auto local = run("llm.complete", { { "prompt", "你好" } });
    ASSERT_TRUE(local) << local.error().to_string();
    EXPECT_EQ(*local, "[m-1] 你好");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    for (auto const& header : requests[0]["headers"]) {
        // HTTP header names are case-insensitive, so they are lowered before comparing.
        auto const name = ascii_lower(header[0].get<std::string>());
        EXPECT_NE(name, "authorization");
        EXPECT_NE(name, "x-api-key");
    }

    // Any other service needs a saved key; nothing is sent.
    use_provider(std::nullopt, "https://models.example.invalid/v1");
    auto remote = run("llm.complete", { { "prompt", "x" } });
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().is_final());
    EXPECT_EQ(remote.error().to_string(), "提供方「本地」还没有保存 API 密钥，请先在设置里填写。");
}
