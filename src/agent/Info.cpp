/*
 * Works out what the assistant's panel displays about the active provider and its tools.
 * agent_info reads the provider and the enabled servers, derives the family from base URL and
 * model, then uses that family both as the brand and to decide whether the provider's own name is
 * worth showing. The family lookup runs over fixed tables, so supporting another service means
 * adding table entries, not code. agent_prefs_read stands apart and reports the round limit with
 * its bounds.
 */
#include "agent/Info.h"

#include "agent/Run.h"
#include "agent/Tools.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "storage/Pref.h"

namespace Quill {

namespace {

struct FamilyDomain {
    std::string_view domain;
    AiFamily family;
};

// The label has two uses: the panel displays it, and agent_display_name searches it for family
// words. Rewording one can therefore change which provider names are shown.
constexpr AiFamily DEEPSEEK { "deepseek", "DeepSeek" };
constexpr AiFamily OPENAI { "openai", "OpenAI（GPT）" };
constexpr AiFamily ANTHROPIC { "anthropic", "Anthropic（Claude）" };
constexpr AiFamily MOONSHOT { "moonshot", "月之暗面 Kimi" };
constexpr AiFamily ZHIPU { "zhipu", "智谱 GLM" };
constexpr AiFamily DASHSCOPE { "dashscope", "通义千问（阿里）" };
constexpr AiFamily ARK { "ark", "豆包（火山方舟）" };
constexpr AiFamily HUNYUAN { "hunyuan", "腾讯混元" };
constexpr AiFamily QIANFAN { "qianfan", "文心一言（百度千帆）" };
constexpr AiFamily MINIMAX { "minimax", "MiniMax" };
constexpr AiFamily STEPFUN { "stepfun", "阶跃星辰" };
constexpr AiFamily BAICHUAN { "baichuan", "百川智能" };
constexpr AiFamily SILICONFLOW { "siliconflow", "硅基流动" };
constexpr AiFamily OPENROUTER { "openrouter", "OpenRouter（聚合）" };
constexpr AiFamily GEMINI { "gemini", "Google Gemini" };
constexpr AiFamily XAI { "xai", "xAI（Grok）" };
constexpr AiFamily MISTRAL { "mistral", "Mistral" };
constexpr AiFamily GROQ { "groq", "Groq" };
constexpr AiFamily TOGETHER { "together", "Together AI" };
constexpr AiFamily PERPLEXITY { "perplexity", "Perplexity" };
constexpr AiFamily LMSTUDIO { "lmstudio", "LM Studio 本地" };
constexpr AiFamily HERMES { "hermes", "Hermes（本机网关）" };
constexpr AiFamily OLLAMA { "ollama", "Ollama 本地" };
constexpr AiFamily CUSTOM { "custom", "其他（自定义）" };

// The public API domain of each family, in the order of the families. Gemini's is the host the model listing
// recognises; like every domain it matches whole labels only.
constexpr std::array<FamilyDomain, 24> ai_family_domains { {
    { "api.deepseek.com", DEEPSEEK },
    { "api.openai.com", OPENAI },
    { "api.anthropic.com", ANTHROPIC },
    { "api.moonshot.cn", MOONSHOT },
    { "open.bigmodel.cn", ZHIPU },
    { "dashscope.aliyuncs.com", DASHSCOPE },
    { "ark.cn-beijing.volces.com", ARK },
    { "api.hunyuan.cloud.tencent.com", HUNYUAN },
    { "qianfan.baidubce.com", QIANFAN },
    { "api.minimax.chat", MINIMAX },
    { "api.minimaxi.com", MINIMAX },
    { "api.stepfun.com", STEPFUN },
    { "api.baichuan-ai.com", BAICHUAN },
    { "api.siliconflow.cn", SILICONFLOW },
    { "api.siliconflow.com", SILICONFLOW },
    { "openrouter.ai", OPENROUTER },
    { "generativelanguage.googleapis.com", GEMINI },
    { "api.x.ai", XAI },
    { "api.mistral.ai", MISTRAL },
    { "api.groq.com", GROQ },
    { "api.together.xyz", TOGETHER },
    { "api.together.ai", TOGETHER },
    { "api.perplexity.ai", PERPLEXITY },
    { "lmstudio.ai", LMSTUDIO },
} };

// Compared with the lowercased model name, so entries must be lower case. Only the start counts:
// "Qwen/Qwen3" matches "qwen", but "Pro/Qwen3" matches nothing.
constexpr std::array<std::pair<std::string_view, AiFamily>, 24> ai_family_model_prefixes { {
    { "deepseek", DEEPSEEK },
    { "claude", ANTHROPIC },
    { "gpt-", OPENAI },
    { "o1", OPENAI },
    { "o3", OPENAI },
    { "o4", OPENAI },
    { "glm", ZHIPU },
    { "moonshot", MOONSHOT },
    { "kimi", MOONSHOT },
    { "qwen", DASHSCOPE },
    { "qwq", DASHSCOPE },
    { "doubao", ARK },
    { "hunyuan", HUNYUAN },
    { "ernie", QIANFAN },
    { "abab", MINIMAX },
    { "minimax", MINIMAX },
    { "stepfun", STEPFUN },
    { "step-", STEPFUN },
    { "baichuan", BAICHUAN },
    { "gemini", GEMINI },
    { "grok", XAI },
    { "mixtral", MISTRAL },
    { "mistral", MISTRAL },
    { "hermes", HERMES },
} };

// Compared with lowercased names and labels, so these must be lower case too.
constexpr std::array<std::string_view, 31> generic_provider_words { "deepseek", "zhipu", "glm", "kimi", "moonshot",
    "qwen", "dashscope", "tongyi", "doubao", "hunyuan", "ernie", "qianfan", "minimax", "stepfun", "baichuan",
    "siliconflow", "openrouter", "openai", "anthropic", "claude", "gemini", "grok", "xai", "mistral", "groq",
    "together", "perplexity", "ollama", "lmstudio", "lm studio", "hermes" };

std::string family_host(std::string_view base_url)
{
    auto rest = trim_white_space(base_url);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    // Must come before the search for '@', or one in the path or query would be taken for the end
    // of the user part.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // An IPv6 address contains colons itself, so the text between the brackets is taken instead of
    // cutting at the last colon: "[::1]:11434" gives "::1".
    if (rest.starts_with('[')) {
        rest.remove_prefix(1);
        rest = rest.substr(0, rest.find(']'));
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    return ascii_lower(rest);
}

} // namespace

// The first match decides: loopback, then domain, then model prefix. The host outranks the model,
// so "gpt-4o" served from openrouter.ai belongs to OpenRouter, and the prefixes matter only for
// hosts missing from the table.
AiFamily ai_provider_family(std::string_view base_url, std::string_view model)
{
    auto host = family_host(base_url);
    // Plain text comparison, which also catches an address without a scheme such as
    // "localhost:11434".
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0")
        return OLLAMA;
    // The same four in their other spellings ("127.1", "[::ffff:127.0.0.1]", "[::]"), as the URL parser reads them.
    if (auto parsed = Url::parse(trim_white_space(base_url)); parsed && is_loopback_host(*parsed))
        return OLLAMA;
    for (auto const& [domain, family] : ai_family_domains) {
        // A subdomain counts only if a dot precedes the domain. For "eu.api.openai.com" the index
        // is 17 - 14 - 1 = 2, a dot, so it matches; for "myapi.openai.com" it is 1, a 'y', so it
        // does not. The size test keeps that index from wrapping below zero.
        if (host == domain
            || (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.'))
            return family;
    }
    auto lowered = ascii_lower(trim_white_space(model));
    for (auto const& [prefix, family] : ai_family_model_prefixes) {
        if (lowered.starts_with(prefix))
            return family;
    }
    return CUSTOM;
}

std::string agent_display_name(AiProvider const& provider, AiFamily family)
{
    auto name = trim_white_space(provider.name);
    // A name that merely repeats the model adds nothing, since agent_info sends the model
    // separately.
    if (name.empty() || name == trim_white_space(provider.model))
        return {};
    auto lowered = to_lower_full(name);
    auto label = to_lower_full(family.label);
    for (auto word : generic_provider_words) {
        // Words found in the family's own label are skipped, so only words foreign to the label
        // can suppress a name. For Zhipu, labelled "智谱 GLM", the name "GLM work" stays, while
        // "zhipu" is dropped because the label lacks that word.
        if (label.find(word) != std::string::npos)
            continue;
        // The word must be the whole name or be followed by '-' or a space. Under OpenRouter
        // "DeepSeek-home" is dropped, but "DeepSeekHome" is kept.
        if (lowered == word || lowered.starts_with(std::string(word) + "-")
            || lowered.starts_with(std::string(word) + " "))
            return {};
    }
    return std::string(name);
}

AgentToolCounts agent_tool_counts(std::span<McpServer const> servers)
{
    AgentToolCounts counts;
    for (auto const& row : registered_builtin_tools()) {
        ++counts.total;
        if (row.needs_confirm)
            ++counts.needs_confirm;
    }
    for (auto const& server : servers) {
        auto tools = static_cast<std::int64_t>(server.tools.size());
        counts.external += tools;
        if (server.auto_approve)
            counts.external_trusted += tools;
    }
    // Worked example: 10 built-in tools of which 2 need confirmation, one auto-approved server
    // with 3 tools and one without approval with 4. Then external is 7 and external_trusted 3,
    // total is 10 + 7 = 17 and needs_confirm is 2 + 7 - 3 = 6.
    counts.total += counts.external;
    counts.needs_confirm += counts.external - counts.external_trusted;
    return counts;
}

DbResult<Json> agent_info(Connection const& connection)
{
    // Failing to read the provider fails the whole call, while failing to read the servers only
    // leaves the external counts at 0. Having no active provider is not an error: "configured" is
    // then false and the name, model and address are empty.
    auto provider = TRY(ai_provider_active_row(connection));
    auto servers = mcp_servers_enabled(connection);
    // The span only borrows the servers, so the local holding them has to outlive the count.
    auto counts = agent_tool_counts(servers ? std::span<McpServer const>(*servers) : std::span<McpServer const>());
    auto family = provider ? ai_provider_family(provider->base_url, provider->model) : ai_provider_family("", "");
    Json info = Json::object();
    info["configured"] = provider.has_value();
    info["name"] = provider ? agent_display_name(*provider, family) : std::string();
    info["brand"] = Json { { "id", family.id }, { "name", family.label } };
    info["model"] = provider ? provider->model : std::string();
    info["baseUrl"] = provider ? provider->base_url : std::string();
    info["tools"] = Json { { "total", counts.total }, { "needsConfirm", counts.needs_confirm },
        { "external", counts.external }, { "externalTrusted", counts.external_trusted } };
    return info;
}

Json agent_prefs_read(Connection const& connection)
{
    // A failed read and a preference that was never set both end in the default, so this function
    // has no error to report. A stored number goes through clamp_agent_rounds on each read, not
    // just when it is saved.
    auto stored = pref_get_value(connection, "agent.max_rounds");
    auto rounds = stored && *stored ? clamp_agent_rounds(**stored) : AGENT_ROUNDS_DEFAULT;
    return Json { { "maxRounds", rounds }, { "roundsDefault", AGENT_ROUNDS_DEFAULT },
        { "roundsFloor", AGENT_ROUNDS_FLOOR }, { "roundsCeiling", AGENT_ROUNDS_CEILING } };
}

} // namespace Quill
