#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "metrics/Location.h"
#include "net/HttpClientPair.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct Place {
    std::string name;
    std::string admin;
    std::string country;
    double lat { 0 };
    double lon { 0 };
};

struct Day {
    std::string date;
    std::uint16_t code { 0 };
    std::string code_key;
    double high { 0 };
    double low { 0 };
};

struct Weather {
    Place place;
    double temp_c { 0 };
    std::uint16_t code { 0 };
    std::string code_key;
    std::vector<Day> days;
    std::int64_t fetched_at { 0 };
};

struct WeatherResult {
    Weather weather;
    bool cached { false };
    bool stale { false };
};

Json weather_json(Weather const& weather);
Json weather_result_json(WeatherResult const& result);
// A complete Weather (every field present with its type; further fields ignored), or nothing.
std::optional<Weather> weather_from_json(Json const& value);

// The two Open-Meteo services, by base address (scheme and host), and the time limits of their requests. The
// defaults are the real services; tests point them at loopback.
struct WeatherServices {
    std::string geocoding_base { "https://geocoding-api.open-meteo.com" };
    std::string forecast_base { "https://api.open-meteo.com" };
    std::chrono::milliseconds connect_timeout { 6'000 };
    std::chrono::milliseconds timeout { 10'000 };
};

// What the weather service works with besides the database: the services, the location service (for English
// place names), its waits and the clock of cache ages (now_ms by default).
struct WeatherContext {
    WeatherServices services {};
    std::shared_ptr<LocationProvider> location {};
    LocationTimings timings {};
    std::function<std::int64_t()> clock {};
};

inline constexpr char const* DEFAULT_WEATHER_CITY = "北京";
// A cached Weather is fresh while its age is at most this (not 900,000: at exactly 15 minutes it is stale).
inline constexpr std::int64_t WEATHER_FRESH_MS = 899'999;

// "en" when `lang`, trimmed, is "en" in any case; else "zh".
std::string weather_lang_code(std::string_view lang);
// "weather.cache.en" or "weather.cache.zh".
std::string weather_cache_key(std::string_view lang);
std::string weather_code_key(std::uint16_t code);
bool is_precipitation_code(std::uint16_t code);
// Removes the first of 特别行政区, 自治区, 省, 市, 县, 区 that ends the trimmed text, unless it is that word alone.
std::string region_suffix_strip(std::string_view text);
// The names fetch_weather tries for a city, mapped through the city table for the language.
std::vector<std::string> weather_query_names(std::string_view city, std::string_view lang);
// The city table's other name for `name` in the language of `lang`, or the name unchanged.
std::string city_name_for_language(std::string_view name, std::string_view lang);

DbResult<std::optional<std::string>> weather_city_read(Connection const& connection);
DbResult<std::string> weather_city_save(Connection const& connection, std::string_view city);

// GET through the pair (the proxy fallback rule of the shared clients), the body as JSON.
// The largest weather or place answer read: real ones are a few tens of kilobytes.
inline constexpr std::size_t WEATHER_ANSWER_BYTES = 2 * 1024 * 1024;
ErrorOr<Json> weather_fetch_json(Net::HttpClientPair const& clients, std::string const& url);

// The geocoding answer's first place, or the text to remember before trying the next language.
std::variant<Place, Error> read_geocoding_answer(Json const& answer);
// The forecast answer as a Weather without its place and time.
ErrorOr<Weather> read_forecast_answer(Json const& answer);

ErrorOr<Weather> fetch_weather(WeatherContext const& context, std::string_view city, std::string_view lang);
ErrorOr<WeatherResult> get_weather(WeatherContext const& context, Connection const& connection,
    std::optional<std::string> city, bool refresh, std::string_view lang);

} // namespace Quill
