/*
 * Answers a weather question for a city from a cached forecast or from two web services, a
 * geocoder and a forecaster. get_weather settles the city, looks at the cache for the language,
 * then runs fetch_weather over a list of candidate cities and stores the first success.
 * fetch_weather expands a candidate into spellings, asks the geocoder until one yields a
 * coordinate, and reads the forecast for it. The city and one cached answer per language live in
 * the preferences. Error kinds steer the flow: Message means the city was not found, while other
 * kinds count as passing failures.
 */
#include "metrics/Weather.h"

#include "common/JsonMember.h"
#include "common/StderrLine.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpStatus.h"
#include "storage/Pref.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <utility>

namespace Quill {

namespace {

// One city for both languages, unlike the cache, which has a key for each.
constexpr char const* CITY_KEY = "weather.city";
constexpr char const* USER_AGENT = "velmorune/0.1";
constexpr char const* NOT_FOUND_ONE = "没找到这个城市。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。";

// A pair is searched in both directions by city_name_for_language. The Chinese side has no suffix
// such as 市, so a name must be stripped before it can match.
struct CityName {
    std::string_view chinese;
    std::string_view english;
};

// The provinces and provincial-level divisions, then the larger cities.
constexpr std::array<CityName, 93> CITY_NAME_TABLE { {
    { "北京", "Beijing" },
    { "天津", "Tianjin" },
    { "上海", "Shanghai" },
    { "重庆", "Chongqing" },
    { "河北", "Hebei" },
    { "山西", "Shanxi" },
    { "辽宁", "Liaoning" },
    { "吉林", "Jilin" },
    { "黑龙江", "Heilongjiang" },
    { "江苏", "Jiangsu" },
    { "浙江", "Zhejiang" },
    { "安徽", "Anhui" },
    { "福建", "Fujian" },
    { "江西", "Jiangxi" },
    { "山东", "Shandong" },
    { "河南", "Henan" },
    { "湖北", "Hubei" },
    { "湖南", "Hunan" },
    { "广东", "Guangdong" },
    { "海南", "Hainan" },
    { "四川", "Sichuan" },
    { "贵州", "Guizhou" },
    { "云南", "Yunnan" },
    { "陕西", "Shaanxi" },
    { "甘肃", "Gansu" },
    { "青海", "Qinghai" },
    { "台湾", "Taiwan" },
    { "内蒙古", "Inner Mongolia" },
    { "广西", "Guangxi" },
    { "西藏", "Tibet" },
    { "宁夏", "Ningxia" },
    { "新疆", "Xinjiang" },
    { "香港", "Hong Kong" },
    { "澳门", "Macao" },
    { "武汉", "Wuhan" },
    { "广州", "Guangzhou" },
    { "深圳", "Shenzhen" },
    { "成都", "Chengdu" },
    { "杭州", "Hangzhou" },
    { "南京", "Nanjing" },
    { "西安", "Xi'an" },
    { "苏州", "Suzhou" },
    { "长沙", "Changsha" },
    { "郑州", "Zhengzhou" },
    { "青岛", "Qingdao" },
    { "大连", "Dalian" },
    { "宁波", "Ningbo" },
    { "厦门", "Xiamen" },
    { "福州", "Fuzhou" },
    { "合肥", "Hefei" },
    { "昆明", "Kunming" },
    { "济南", "Jinan" },
    { "沈阳", "Shenyang" },
    { "哈尔滨", "Harbin" },
    { "长春", "Changchun" },
    { "石家庄", "Shijiazhuang" },
    { "太原", "Taiyuan" },
    { "南昌", "Nanchang" },
    { "贵阳", "Guiyang" },
    { "南宁", "Nanning" },
    { "海口", "Haikou" },
    { "兰州", "Lanzhou" },
    { "西宁", "Xining" },
    { "银川", "Yinchuan" },
    { "乌鲁木齐", "Urumqi" },
    { "呼和浩特", "Hohhot" },
    { "拉萨", "Lhasa" },
    { "无锡", "Wuxi" },
    { "佛山", "Foshan" },
    { "东莞", "Dongguan" },
    { "珠海", "Zhuhai" },
    { "中山", "Zhongshan" },
    { "惠州", "Huizhou" },
    { "温州", "Wenzhou" },
    { "嘉兴", "Jiaxing" },
    { "绍兴", "Shaoxing" },
    { "金华", "Jinhua" },
    { "泉州", "Quanzhou" },
    { "烟台", "Yantai" },
    { "潍坊", "Weifang" },
    { "徐州", "Xuzhou" },
    { "常州", "Changzhou" },
    { "南通", "Nantong" },
    { "扬州", "Yangzhou" },
    { "洛阳", "Luoyang" },
    { "唐山", "Tangshan" },
    { "保定", "Baoding" },
    { "秦皇岛", "Qinhuangdao" },
    { "桂林", "Guilin" },
    { "三亚", "Sanya" },
    { "丽江", "Lijiang" },
    { "大理", "Dali" },
    { "遵义", "Zunyi" },
} };

// Both bounds are inclusive. next_scalar moves `offset` forward, which is what ends the loop.
bool has_scalar_in(std::string_view text, char32_t first, char32_t last)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto c = next_scalar(text, offset);
        if (c >= first && c <= last)
            return true;
    }
    return false;
}

// Covers the basic block of Han characters only; kana and the extension blocks do not count.
bool has_cjk(std::string_view text)
{
    return has_scalar_in(text, 0x4E00, 0x9FFF);
}

bool is_ascii(std::string_view text)
{
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

std::string drop_cjk_text(std::optional<std::string> const& text)
{
    // Empty stands for both "absent" and "in Chinese", so an English place line leaves a part out
    // instead of mixing scripts.
    if (!text || has_cjk(*text))
        return {};
    return *text;
}

std::string trimmed(std::string_view text)
{
    return std::string(trim_white_space(text));
}

// The shortest text that reads back as the same double.
std::string coordinate_text(double value)
{
    // to_chars ignores the locale, so the decimal mark in the request stays a point: 39.9 gives
    // "39.9".
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
}

// A WMO code as the services write it: rounded half away from zero, clamped to 0..65535.
std::optional<std::uint16_t> code_of(Json const& value)
{
    if (!value.is_number())
        return std::nullopt;
    double number = std::round(value.get<double>());
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(number > 0))
        return 0;
    // Tested before the cast, because converting a double outside the target's range is undefined.
    if (number >= 65535)
        return 65535;
    return static_cast<std::uint16_t>(number);
}

// `key`, or `fallback` when that is absent.
Json const* member_or(Json const& object, char const* key, char const* fallback)
{
    if (auto const* value = json_member(object, key))
        return value;
    return json_member(object, fallback);
}

Json const& array_or_empty(Json const* value)
{
    // Static, so the returned reference outlives the call. Otherwise the reference points into the
    // caller's answer, which must stay alive while it is used.
    static Json const empty = Json::array();
    return value && value->is_array() ? *value : empty;
}

std::int64_t clock_now(WeatherContext const& context)
{
    return context.clock ? context.clock() : now_ms();
}

} // namespace

// The same form goes into the cache, so a key renamed here must be renamed in weather_from_json
// too, or cached answers stop being readable.
Json weather_json(Weather const& weather)
{
    Json days = Json::array();
    for (auto const& day : weather.days) {
        days.push_back(Json { { "date", day.date }, { "code", day.code }, { "codeKey", day.code_key },
            { "high", day.high }, { "low", day.low } });
    }
    return Json {
        { "place",
            Json { { "name", weather.place.name }, { "admin", weather.place.admin },
                { "country", weather.place.country }, { "lat", weather.place.lat }, { "lon", weather.place.lon } } },
        { "tempC", weather.temp_c },
        { "code", weather.code },
        { "codeKey", weather.code_key },
        { "days", std::move(days) },
        { "fetchedAt", weather.fetched_at },
    };
}

Json weather_result_json(WeatherResult const& result)
{
    return Json { { "weather", weather_json(result.weather) }, { "cached", result.cached }, { "stale", result.stale } };
}

// All or nothing: one missing or mistyped field, even in a single day, rejects the whole value,
// and get_weather then goes on as if nothing were cached.
std::optional<Weather> weather_from_json(Json const& value)
{
    auto text = [](Json const& object, char const* key) -> std::optional<std::string> {
        auto const* found = json_member(object, key);
        if (!found || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto number = [](Json const& object, char const* key) -> std::optional<double> {
        auto const* found = json_member(object, key);
        if (!found || !found->is_number())
            return std::nullopt;
        return found->get<double>();
    };
    // Stricter than code_of: a fraction or a value outside 0..65535 is refused, not rounded or
    // clamped, because weather_json writes these codes from 16-bit integers.
    auto code = [](Json const& object, char const* key) -> std::optional<std::uint16_t> {
        auto const* found = json_member(object, key);
        if (!found || !found->is_number_integer())
            return std::nullopt;
        auto wide = found->get<std::int64_t>();
        if (wide < 0 || wide > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(wide);
    };
    auto const* place = json_member(value, "place");
    auto const* days = json_member(value, "days");
    auto const* fetched = json_member(value, "fetchedAt");
    // An empty list of days is accepted; only a missing or mistyped one is refused.
    if (!place || !days || !days->is_array() || !fetched || !fetched->is_number_integer())
        return std::nullopt;
    auto name = text(*place, "name");
    auto admin = text(*place, "admin");
    auto country = text(*place, "country");
    auto lat = number(*place, "lat");
    auto lon = number(*place, "lon");
    auto temp = number(value, "tempC");
    auto weather_code = code(value, "code");
    auto key = text(value, "codeKey");
    if (!name || !admin || !country || !lat || !lon || !temp || !weather_code || !key)
        return std::nullopt;
    Weather weather { .place = { *name, *admin, *country, *lat, *lon },
        .temp_c = *temp,
        .code = *weather_code,
        .code_key = *key,
        .days = {},
        .fetched_at = fetched->get<std::int64_t>() };
    for (auto const& entry : *days) {
        auto date = text(entry, "date");
        auto day_code = code(entry, "code");
        auto day_key = text(entry, "codeKey");
        auto high = number(entry, "high");
        auto low = number(entry, "low");
        if (!date || !day_code || !day_key || !high || !low)
            return std::nullopt;
        weather.days.push_back({ *date, *day_code, *day_key, *high, *low });
    }
    return weather;
}

// Anything but "en" falls to Chinese: " EN " gives "en", while "en-US" gives "zh".
std::string weather_lang_code(std::string_view lang)
{
    return equals_ignoring_ascii_case(trim_white_space(lang), "en") ? "en" : "zh";
}

std::string weather_cache_key(std::string_view lang)
{
    // Two slots result, "weather.cache.zh" and "weather.cache.en", so switching the language does
    // not overwrite the other answer.
    return "weather.cache." + weather_lang_code(lang);
}

// Several strengths of one kind share a key: 61, 63 and 65 are all "rain". A code without a case,
// such as 4, gives "unknown".
std::string weather_code_key(std::uint16_t code)
{
    switch (code) {
    case 0:
        return "clear";
    case 1:
        return "mostlyClear";
    case 2:
        return "partly";
    case 3:
        return "overcast";
    case 45:
    case 48:
        return "fog";
    case 51:
    case 53:
    case 55:
        return "drizzle";
    case 56:
    case 57:
        return "freezingDrizzle";
    case 61:
    case 63:
    case 65:
        return "rain";
    case 66:
    case 67:
        return "freezingRain";
    case 71:
    case 73:
    case 75:
    case 77:
        return "snow";
    case 80:
    case 81:
    case 82:
        return "showers";
    case 85:
    case 86:
        return "snowShowers";
    case 95:
        return "thunder";
    case 96:
    case 99:
        return "thunderHail";
    default:
        return "unknown";
    }
}

// Holds the codes from 51 up that weather_code_key names; fog (45 and 48) is not precipitation. A
// wet code added there belongs here too, or read_forecast_answer will not recognise it as wet.
bool is_precipitation_code(std::uint16_t code)
{
    static constexpr std::uint16_t CODES[]
        = { 51, 53, 55, 56, 57, 61, 63, 65, 66, 67, 71, 73, 75, 77, 80, 81, 82, 85, 86, 95, 96, 99 };
    for (auto wet : CODES) {
        if (wet == code)
            return true;
    }
    return false;
}

std::string region_suffix_strip(std::string_view text)
{
    auto rest = trim_white_space(text);
    // Order matters: the first two words also end in 区, so with 区 in front 香港特别行政区 would become
    // 香港特别行政 instead of 香港.
    for (std::string_view word : { "特别行政区", "自治区", "省", "市", "县", "区" }) {
        if (!rest.ends_with(word))
            continue;
        // A text that consists of the suffix alone is kept, since stripping it would leave nothing
        // to search for. At most one suffix goes per call.
        if (rest != word)
            rest.remove_suffix(word.size());
        break;
    }
    return trimmed(rest);
}

// Chinese names must match exactly, English ones ignore ASCII case: "beijing" gives 北京 for
// Chinese. A name outside the table, or already in the wanted language, comes back unchanged.
std::string city_name_for_language(std::string_view name, std::string_view lang)
{
    bool english = weather_lang_code(lang) == "en";
    for (auto const& entry : CITY_NAME_TABLE) {
        if (english && name == entry.chinese)
            return std::string(entry.english);
        if (!english && equals_ignoring_ascii_case(name, entry.english))
            return std::string(entry.chinese);
    }
    return std::string(name);
}

// Spellings run from the user's own text to shorter ones. For 江苏省南京市 they are 江苏省南京市, 南京市 (the
// part after 省), 江苏省南京 and 南京; in English the last becomes "Nanjing". A blank city gives an empty
// list.
std::vector<std::string> weather_query_names(std::string_view city, std::string_view lang)
{
    std::vector<std::string> names;
    auto push_unique = [&](std::string_view text) {
        auto name = trimmed(text);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    auto whole = trim_white_space(city);
    push_unique(whole);
    // find gives a byte offset, so the length of 市 in bytes is added to keep the whole character:
    // 北京市朝阳区 yields 北京市.
    if (auto at = whole.find("市"); at != std::string_view::npos)
        push_unique(whole.substr(0, at + std::string_view("市").size()));
    if (auto at = whole.find("省"); at != std::string_view::npos)
        push_unique(whole.substr(at + std::string_view("省").size()));
    // A copy, because push_unique appends to `names` during the loop and could move the elements
    // being walked.
    auto gathered = names;
    for (auto const& name : gathered) {
        auto once = region_suffix_strip(name);
        if (once == name)
            continue;
        push_unique(once);
        // A second round catches stacked suffixes, where removing one uncovers another.
        auto twice = region_suffix_strip(once);
        if (twice != once)
            push_unique(twice);
    }
    // Translated last, because the table knows only the bare names that the stripping produces.
    std::vector<std::string> mapped;
    for (auto const& name : names)
        mapped.push_back(city_name_for_language(name, lang));
    return mapped;
}

DbResult<std::optional<std::string>> weather_city_read(Connection const& connection)
{
    auto value = TRY(pref_get_value(connection, CITY_KEY));
    if (!value)
        return std::optional<std::string>();
    auto city = trimmed(*value);
    // A blank stored value counts as no city, so get_weather falls back to the default.
    if (city.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(city));
}

// Returns the trimmed text that was stored, and get_weather goes on with that instead of the raw
// argument.
DbResult<std::string> weather_city_save(Connection const& connection, std::string_view city)
{
    auto text = trimmed(city);
    if (text.empty())
        return std::unexpected(Error::invalid("城市不能为空"));
    // Counts characters, not bytes: 40 Chinese characters pass although they take 120 bytes in
    // UTF-8.
    if (scalar_count(text) > 40)
        return std::unexpected(Error::invalid("城市名太长了（最多 40 个字符）"));
    TRY(pref_set_value(connection, CITY_KEY, text));
    return text;
}

// Every failure here is of the remote kind, which get_weather counts as passing and not as an
// unknown city.
ErrorOr<Json> weather_fetch_json(Net::HttpClientPair const& clients, std::string const& url)
{
    auto response = Net::get_with_proxy_fallback(clients, url, Net::BodyLimit { WEATHER_ANSWER_BYTES });
    std::uint16_t status = 0;
    std::string body;
    // Checked before the status and the parse, as a cut-off body would otherwise be reported as
    // invalid JSON.
    if (response && response->body_limit_reached)
        return std::unexpected(
            Error::remote(fmt::format("天气服务的应答超过 {} 字节，没有读完", WEATHER_ANSWER_BYTES)));
    if (response) {
        status = response->status;
        body = std::move(response->body);
    } else if (response.error().kind == Net::HttpErrorKind::Body && response.error().status != 0) {
        // The response came but its body could not be read: an empty body.
        status = response.error().status;
    } else {
        return std::unexpected(Error::remote(fmt::format("天气请求失败：{}", Net::error_chain_text(response.error()))));
    }
    // Used only for the excerpts in error texts; the parser gets the original bytes.
    auto readable = utf8_lossy(body);
    if (status < 200 || status > 299) {
        return std::unexpected(Error::remote(
            fmt::format("天气服务返回 {}：{}", Net::http_status_text(status), first_scalars(readable, 200))));
    }
    auto parsed = parse_json_strict(body, { .refuse_duplicate_keys = false });
    if (!parsed)
        return std::unexpected(Error::remote(fmt::format("天气服务返回的不是 JSON：{}", first_scalars(readable, 160))));
    return std::move(*parsed);
}

// An empty result is a Message error, a malformed one a remote error. fetch_weather looks only for
// a Place, so after either it goes on to the next language or spelling.
std::variant<Place, Error> read_geocoding_answer(Json const& answer)
{
    auto const* results = json_member(answer, "results");
    if (!results || !results->is_array() || results->empty())
        return Error::message(NOT_FOUND_ONE);
    auto const& first = (*results)[0];
    auto const* name = json_member(first, "name");
    if (!first.is_object() || !name || !name->is_string())
        return Error::remote("地理编码结果里没有城市名");
    auto const* lat = json_member(first, "latitude");
    if (!lat || !lat->is_number())
        return Error::remote("地理编码结果里没有纬度");
    auto const* lon = json_member(first, "longitude");
    if (!lon || !lon->is_number())
        return Error::remote("地理编码结果里没有经度");
    // Region and country are optional: when missing or not text they become empty, while a missing
    // name or coordinate is an error.
    auto const* admin = json_member(first, "admin1");
    auto const* country = json_member(first, "country");
    return Place {
        .name = name->get<std::string>(),
        .admin = admin && admin->is_string() ? admin->get<std::string>() : std::string(),
        .country = country && country->is_string() ? country->get<std::string>() : std::string(),
        .lat = lat->get<double>(),
        .lon = lon->get<double>(),
    };
}

// Only the current temperature is required. The codes, the hourly block and the daily block may be
// missing, and the result then has fewer details. The place and the fetch time are left for
// fetch_weather to fill in.
ErrorOr<Weather> read_forecast_answer(Json const& answer)
{
    auto const* current = json_member(answer, "current");
    if (!current || !current->is_object())
        return std::unexpected(Error::remote("天气接口没有返回 current 字段"));
    auto const* temperature = json_member(*current, "temperature_2m");
    if (!temperature || !temperature->is_number())
        return std::unexpected(Error::remote("天气接口没有返回当前温度"));
    Weather weather;
    weather.temp_c = temperature->get<double>();
    std::uint16_t now_code = 0;
    // Two spellings of the key are accepted, the one with the underscore first. is_number was
    // checked, so code_of has a value to give. With neither present the code stays 0.
    if (auto const* code = json_member(*current, "weather_code"); code && code->is_number())
        now_code = *code_of(*code);
    else if (auto const* old = json_member(*current, "weathercode"); old && old->is_number())
        now_code = *code_of(*old);

    std::optional<std::uint16_t> wet_next_hour;
    if (auto const* hourly = json_member(answer, "hourly"); hourly && hourly->is_object()) {
        auto const& codes = array_or_empty(member_or(*hourly, "weather_code", "weathercode"));
        auto const& rain = array_or_empty(json_member(*hourly, "precipitation"));
        // Counts only when the first hourly entry also has a measurable amount; a wet code with 0
        // precipitation is ignored.
        if (!codes.empty() && codes[0].is_number() && !rain.empty() && rain[0].is_number() && rain[0].get<double>() > 0)
            wet_next_hour = code_of(codes[0]);
    }
    // The coming hour may turn a dry report wet but never changes a wet one: now 3 with an hourly
    // 61 and 0.2 of rain gives 61, while now 51 with an hourly 65 stays 51.
    weather.code = !is_precipitation_code(now_code) && wet_next_hour && is_precipitation_code(*wet_next_hour)
        ? *wet_next_hour
        : now_code;
    weather.code_key = weather_code_key(weather.code);

    if (auto const* daily = json_member(answer, "daily"); daily && daily->is_object()) {
        auto const& times = array_or_empty(json_member(*daily, "time"));
        auto const& codes = array_or_empty(member_or(*daily, "weather_code", "weathercode"));
        auto const& highs = array_or_empty(json_member(*daily, "temperature_2m_max"));
        auto const& lows = array_or_empty(json_member(*daily, "temperature_2m_min"));
        // The daily values come as parallel arrays, so the shortest sets the count: three dates
        // with two lows give two days and no index runs past an end.
        auto count = std::min({ times.size(), codes.size(), highs.size(), lows.size() });
        for (std::size_t i = 0; i < count; ++i) {
            // A day without a date or a temperature is left out; one without a numeric code is
            // kept with code 0.
            if (!times[i].is_string() || !highs[i].is_number() || !lows[i].is_number())
                continue;
            auto code = code_of(codes[i]).value_or(0);
            weather.days.push_back({ times[i].get<std::string>(), code, weather_code_key(code), highs[i].get<double>(),
                lows[i].get<double>() });
        }
    }
    return weather;
}

ErrorOr<Weather> fetch_weather(WeatherContext const& context, std::string_view city, std::string_view lang)
{
    auto const& services = context.services;
    auto clients = Net::build_http_clients(
        { .user_agent = USER_AGENT, .connect_timeout = services.connect_timeout, .timeout = services.timeout });
    if (!clients)
        return std::unexpected(
            Error::remote(fmt::format("初始化天气请求失败：{}", Net::error_chain_text(clients.error()))));

    auto names = weather_query_names(city, lang);
    std::optional<Place> found;
    for (auto const& name : names) {
        // Kana is tested before Han because Japanese names mix both: つくば市 contains 市 but must be
        // asked in Japanese. A name in none of these scripts, such as "Paris", is asked in the
        // caller's language.
        auto script = has_scalar_in(name, 0x3040, 0x30FF) ? std::string("ja")
            : has_cjk(name)                               ? std::string("zh")
            : has_scalar_in(name, 0x0400, 0x04FF)         ? std::string("ru")
                                                          : weather_lang_code(lang);
        std::vector<std::string> languages { script };
        // Gives two or three languages per spelling: Москва is tried in "ru", "en" and "zh", a
        // Latin name under English in "en" and "zh".
        for (char const* other : { "en", "zh" }) {
            if (std::find(languages.begin(), languages.end(), other) == languages.end())
                languages.emplace_back(other);
        }
        for (auto const& language : languages) {
            auto url = fmt::format("{}/v1/search?name={}&count=1&language={}&format=json",
                without_trailing_slashes(services.geocoding_base), form_urlencode(name), form_urlencode(language));
            // A failed request ends the whole search, while an answer without a place only moves
            // on. So an outage costs one failed request here, not one for each spelling and
            // language.
            auto answer = TRY(weather_fetch_json(*clients, url));
            auto read = read_geocoding_answer(answer);
            if (auto* place = std::get_if<Place>(&read)) {
                found = std::move(*place);
                break;
            }
        }
        if (found)
            break;
    }
    if (!found) {
        std::string tried;
        for (auto const& name : names)
            tried += (tried.empty() ? "" : "、") + name;
        if (tried.empty())
            tried = trimmed(city);
        // A Message error, which tells get_weather that the city is unknown and not that the
        // service is down.
        return std::unexpected(Error::message(fmt::format(
            "没找到这个城市。试过这些写法：{}。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。", tried)));
    }

    // Only an English interface with a name outside ASCII takes this detour, and only when a
    // location provider was given. The sender is moved away, so a provider that drops it ends the
    // wait at once.
    if (ui_english() && !is_ascii(found->name) && context.location) {
        auto [sender, receiver] = location_channel();
        context.location->reverse_geocode(found->lat, found->lon, true, std::move(sender));
        if (auto placemark = location_wait(receiver, context.timings.placemark_wait)) {
            // The name changes only for a non-empty ASCII locality, but region and country are
            // replaced whenever a placemark arrives, and Chinese text in them becomes empty.
            if (placemark->locality && !placemark->locality->empty() && is_ascii(*placemark->locality))
                found->name = *placemark->locality;
            found->admin = drop_cjk_text(placemark->admin);
            found->country = drop_cjk_text(placemark->country);
        }
    }

    auto url = fmt::format("{}/v1/forecast?latitude={}&longitude={}&current={}&hourly={}&forecast_hours=1&daily={}"
                           "&forecast_days=3&timezone=auto",
        without_trailing_slashes(services.forecast_base), form_urlencode(coordinate_text(found->lat)),
        form_urlencode(coordinate_text(found->lon)), form_urlencode("temperature_2m,weather_code,precipitation"),
        form_urlencode("weather_code,precipitation"),
        form_urlencode("weather_code,temperature_2m_max,temperature_2m_min"));
    auto answer = TRY(weather_fetch_json(*clients, url));
    auto weather = TRY(read_forecast_answer(answer));
    // Moved only now, because the forecast address still needed the coordinates.
    weather.place = std::move(*found);
    // Read after both answers are in, so the cache's age counts from the end of the fetch.
    weather.fetched_at = clock_now(context);
    return weather;
}

// Tries, in order, a fresh cache, the city itself, its stripped form, the default city, and last a
// stale cache of the same city. The result's flags tell which: cached and stale are false/false
// after a fetch, true/false for a fresh cache and true/true for a stale one.
ErrorOr<WeatherResult> get_weather(WeatherContext const& context, Connection const& connection,
    std::optional<std::string> city_argument, bool refresh, std::string_view lang)
{
    std::string city;
    if (city_argument) {
        // Saved before anything is fetched, so a valid city is remembered even if the services
        // fail; an empty or overlong one ends the call here.
        city = TRY(weather_city_save(connection, *city_argument));
    } else {
        auto stored = TRY(weather_city_read(connection));
        city = stored ? *stored : DEFAULT_WEATHER_CITY;
    }

    auto now = clock_now(context);
    auto cache_key = weather_cache_key(lang);
    std::optional<Weather> cache;
    // A failing read of the preferences ends the call, but a cached text that does not parse
    // merely counts as no cache.
    if (auto stored = TRY(pref_get_value(connection, cache_key))) {
        if (auto parsed = parse_json_strict(*stored))
            cache = weather_from_json(*parsed);
    }
    // The cache key follows `lang`, the interface language is separate. A cached place in Chinese
    // is dropped under an English interface, and so is not available as the stale answer either.
    if (cache && ui_english()
        && (has_cjk(cache->place.name) || has_cjk(cache->place.admin) || has_cjk(cache->place.country)))
        cache.reset();
    // Compares the geocoder's name with the city. They agree on later calls because a successful
    // fetch saves the geocoder's name as the city.
    bool same_city = cache && equals_ignoring_ascii_case(cache->place.name, city);
    // An answer exactly WEATHER_FRESH_MS old still counts as fresh.
    if (!refresh && same_city && now - cache->fetched_at <= WEATHER_FRESH_MS)
        return WeatherResult { *cache, true, false };

    auto whole = trimmed(city);
    std::vector<std::string> candidates { city };
    std::string stripped = whole;
    // Repeats until no suffix is left: 昆山市花桥镇 becomes 昆山市花桥, since only the end is looked at.
    // Unlike region_suffix_strip, nothing protects a text that is all suffix: 市 becomes empty and
    // is then not added.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view word : { "市", "镇", "省", "区", "县" }) {
            if (stripped.ends_with(word)) {
                stripped.resize(stripped.size() - word.size());
                changed = true;
            }
        }
    }
    stripped = trimmed(stripped);
    if (!stripped.empty() && !equals_ignoring_ascii_case(stripped, whole))
        candidates.push_back(stripped);
    else
        stripped.clear();
    bool default_added = false;
    // The default is added last, and only when neither the city nor its stripped form already is
    // the default, which would ask for it twice.
    if (!equals_ignoring_ascii_case(whole, DEFAULT_WEATHER_CITY) && stripped != DEFAULT_WEATHER_CITY) {
        candidates.emplace_back(DEFAULT_WEATHER_CITY);
        default_added = true;
    }

    std::optional<Error> last_failure;
    // Whether an earlier candidate failed for a reason other than the city not being found.
    bool transient_failure = false;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        auto const& candidate = candidates[index];
        auto fetched = fetch_weather(context, candidate, lang);
        if (!fetched) {
            write_stderr_line(fmt::format("[weather] 取「{}」失败：{}", candidate, fetched.error().to_string()));
            // The Message kind is fetch_weather's "not found"; anything else might succeed on a
            // later call.
            if (fetched.error().kind() != Error::Kind::Message)
                transient_failure = true;
            last_failure = std::move(fetched.error());
            continue;
        }
        auto& weather = *fetched;
        // The name the geocoder knows replaces the user's, so the next call asks for it. The default city stands
        // in for the user's only for this answer when the user's city failed for a passing reason.
        bool is_default_stand_in = default_added && index + 1 == candidates.size() && transient_failure;
        if (!is_blank(weather.place.name) && !equals_ignoring_ascii_case(weather.place.name, city)
            && !is_default_stand_in) {
            // A failure to save the name or the cache is only logged, since the weather itself is
            // already in hand.
            if (auto saved = weather_city_save(connection, weather.place.name); !saved)
                write_stderr_line(fmt::format("[weather] 修正城市失败：{}", saved.error().to_string()));
        }
        if (auto written = pref_set_value(connection, cache_key, json_compact(weather_json(weather))); !written)
            write_stderr_line(fmt::format("[weather] 写缓存失败：{}", written.error().to_string()));
        return WeatherResult { std::move(weather), false, false };
    }
    // Reached only when every candidate failed, the default included. The cached answer is
    // returned whatever its age, marked stale, but only for the city asked about.
    if (cache && same_city)
        return WeatherResult { *cache, true, true };
    // The error of the last candidate tried; the earlier ones appear only on stderr.
    if (last_failure)
        return std::unexpected(std::move(*last_failure));
    return std::unexpected(Error::remote("天气暂时取不回来"));
}

} // namespace Quill
