/*
 * Turns the kernel's text files under a configurable root into one DeviceStatus. The ProcText
 * functions only parse text that is handed to them; the file helpers and DeviceSampler do the
 * reading and pass the text on. sample() works through the sources one after another, and a source
 * that is missing or unreadable leaves its own figures empty without stopping the rest. Two things
 * outlast a call: the previous CPU tick counts, kept under a mutex, and the physical core count,
 * read once.
 */
#include "metrics/DeviceMetrics.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

char const* build_os_name()
{
    return "linux";
}

// The preprocessor picks the branch, so a 32-bit x86 build answers "x86" even on a 64-bit kernel.
char const* build_arch_name()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

Json device_status_json(DeviceStatus const& status)
{
    return Json {
        { "load1", status.load1 },
        { "cpu", status.cpu },
        { "cores", status.cores },
        { "threads", status.threads },
        { "memTotal", status.mem_total },
        { "memUsed", status.mem_used },
        { "diskTotal", status.disk_total },
        { "diskUsed", status.disk_used },
        { "swapTotal", status.swap_total },
        { "swapUsed", status.swap_used },
        { "memPressure", status.mem_pressure },
        { "thermal", status.thermal },
        { "netRx", status.net_rx },
        { "netTx", status.net_tx },
        { "batteryPct", status.battery_pct },
        { "batteryState", status.battery_state },
        { "uptimeSecs", status.uptime_secs },
        { "os", status.os },
        { "arch", status.arch },
    };
}

namespace {

// Kernel files are small; anything beyond this is not one of them.
constexpr std::size_t FILE_LIMIT = 1 << 20;

// Reads to the end of the file instead of asking for its size, because proc files report a size of
// 0. An empty file gives an empty string, which is distinct from the nullopt of a failed read.
std::optional<std::string> read_small_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        // A failed read drops the part already collected, since a truncated text could still parse
        // into a wrong figure.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each append, so the text can pass the limit by at most one buffer before
        // it is refused.
        if (text.size() > FILE_LIMIT) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use. The end check is what refuses "12kB",
    // which would otherwise read as 12.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_finite_double(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", so the finite check keeps those out of the figures.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The views point into the given text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Saturating 64-bit multiplication for kB counts.
std::optional<std::uint64_t> kibibytes(std::uint64_t count)
{
    // Dividing the maximum tests the bound without overflowing; a count above it gives nothing,
    // and the figure stays empty.
    if (count > UINT64_MAX / 1024)
        return std::nullopt;
    return count * 1024;
}

} // namespace

namespace ProcText {

// Takes the first column alone: "0.52 0.40 0.31 1/300 4242" gives 0.52.
std::optional<double> load1(std::string_view loadavg)
{
    auto tokens = split_white_space(loadavg);
    if (tokens.empty())
        return std::nullopt;
    auto value = parse_finite_double(tokens[0]);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

std::optional<CpuTicks> cpu_ticks(std::string_view stat)
{
    auto line = stat.substr(0, stat.find('\n'));
    auto tokens = split_white_space(line);
    // "cpu", then user nice system idle iowait irq softirq steal (older kernels stop before steal).
    if (tokens.size() < 8 || tokens[0] != "cpu")
        return std::nullopt;
    std::uint64_t fields[8] = {};
    for (std::size_t i = 0; i < 8; ++i) {
        // With exactly eight tokens the steal column is absent and counts as 0. Columns after
        // steal are ignored, because the kernel already includes guest time in user and nice.
        if (i + 1 >= tokens.size()) {
            fields[i] = 0;
            continue;
        }
        auto value = parse_u64(tokens[i + 1]);
        if (!value)
            return std::nullopt;
        fields[i] = *value;
    }
    auto user = fields[0], nice = fields[1], system = fields[2], idle = fields[3], iowait = fields[4], irq = fields[5],
         softirq = fields[6], steal = fields[7];
    // Wrapping sums would make a nonsense share; a counter that large is not a real one.
    long double busy = static_cast<long double>(user) + nice + system + irq + softirq + steal;
    // Waiting for I/O counts towards the total but not as busy. With user 100, system 50, idle
    // 800, iowait 50 and the rest 0, busy is 150 and total 1000.
    long double total = busy + idle + iowait;
    if (total > static_cast<long double>(UINT64_MAX))
        return std::nullopt;
    CpuTicks ticks;
    // The floating-point sums served only as a range check; the integer sums now fit and keep the
    // ticks exact.
    ticks.busy = user + nice + system + irq + softirq + steal;
    ticks.total = ticks.busy + idle + iowait;
    return ticks;
}

// Adds up the pieces between commas: "0-3,6" is 4 + 1 = 5. Overlapping ranges would be counted
// twice, but the kernel's lists have none.
std::optional<std::uint32_t> cpu_list_count(std::string_view list)
{
    list = trim_white_space(list);
    if (list.empty())
        return std::nullopt;
    std::uint64_t count = 0;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto piece = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        auto dash = piece.find('-');
        // Without a dash the position is npos, so this takes the whole piece, and the single
        // number then serves as both ends of the range.
        auto first = parse_u64(piece.substr(0, dash));
        if (!first)
            return std::nullopt;
        auto last = dash == std::string_view::npos ? first : parse_u64(piece.substr(dash + 1));
        // The order of the tests matters: the subtraction is unsigned and would wrap if last were
        // below first. The span limit keeps one absurd range from overflowing the count.
        if (!last || *last < *first || *last - *first >= (1u << 20))
            return std::nullopt;
        count += *last - *first + 1;
        if (count > UINT32_MAX)
            return std::nullopt;
    }
    if (count == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(count);
}

// Used memory is total minus available, not minus free, so cache the kernel can reclaim does not
// count as used. MemTotal 16000 kB and MemAvailable 10000 kB give 6000 * 1024 = 6144000 bytes.
Memory memory(std::string_view meminfo)
{
    std::optional<std::uint64_t> total, available, swap_total, swap_free;
    for (auto line : lines_of(meminfo)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto key = trim_white_space(line.substr(0, colon));
        auto* slot = key == "MemTotal" ? &total
            : key == "MemAvailable"    ? &available
            : key == "SwapTotal"       ? &swap_total
            : key == "SwapFree"        ? &swap_free
                                       : nullptr;
        if (!slot)
            continue;
        auto tokens = split_white_space(line.substr(colon + 1));
        std::optional<std::uint64_t> bytes;
        // A number followed by "kB" is scaled to bytes, a bare number is taken as bytes, and any
        // other form leaves the figure empty.
        if (tokens.size() == 2 && tokens[1] == "kB") {
            if (auto count = parse_u64(tokens[0]))
                bytes = kibibytes(*count);
        } else if (tokens.size() == 1) {
            bytes = parse_u64(tokens[0]);
        }
        // An unreadable repeat spoils the figure rather than leaving an older value standing.
        *slot = bytes;
    }
    Memory memory;
    memory.total = total;
    // The total stands on its own when the available figure is missing or larger than it; the
    // unsigned subtraction needs this order.
    if (total && available && *available <= *total)
        memory.used = *total - *available;
    // A machine without swap reports SwapTotal 0, which leaves both swap figures empty rather than
    // showing 0 of 0.
    if (swap_total && swap_free && *swap_total > 0 && *swap_free <= *swap_total) {
        memory.swap_total = swap_total;
        memory.swap_used = *swap_total - *swap_free;
    }
    return memory;
}

std::optional<std::uint64_t> uptime_seconds(std::string_view uptime)
{
    auto tokens = split_white_space(uptime);
    if (tokens.empty())
        return std::nullopt;
    auto value = parse_finite_double(tokens[0]);
    // Beyond 2^63 seconds is no uptime; the bound also keeps the conversion defined.
    if (!value || *value <= 0 || *value >= 9.2e18)
        return std::nullopt;
    // The conversion cuts off the fraction: "350.72 1200.10" gives 350. Anything under one second
    // becomes 0 and is answered as nothing.
    auto seconds = static_cast<std::uint64_t>(*value);
    if (seconds == 0)
        return std::nullopt;
    return seconds;
}

// Looks at the "some" line, the share of time in which at least one task waited for memory, and
// passes over the "full" line.
std::optional<std::uint8_t> memory_pressure(std::string_view pressure)
{
    for (auto line : lines_of(pressure)) {
        auto tokens = split_white_space(line);
        if (tokens.empty() || tokens[0] != "some")
            continue;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (!tokens[i].starts_with("avg10="))
                continue;
            auto value = parse_finite_double(tokens[i].substr(6));
            if (!value || *value < 0 || *value > 100)
                return std::nullopt;
            // Below 10 percent is level 0, from 10 to below 40 level 1, from 40 level 2;
            // "avg10=12.50" gives 1.
            return static_cast<std::uint8_t>(*value < 10 ? 0 : *value < 40 ? 1 : 2);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Leaves out loopback and the usual names of virtual links, whose traffic would often be counted
// again on the physical interface carrying it. The match is by prefix, so "docker0" is left out,
// while "br0" counts because the listed prefix is "br-".
bool is_counted_interface(std::string_view name)
{
    if (name.empty() || name == "lo")
        return false;
    for (std::string_view prefix : { "docker", "veth", "virbr", "br-", "tun", "tap", "wg", "vnet" }) {
        if (name.starts_with(prefix))
            return false;
    }
    return true;
}

std::optional<Traffic> net_traffic(std::string_view dev)
{
    Traffic traffic;
    // Tells a machine with no counted interface, which gives nothing, from one whose interfaces
    // have moved 0 bytes.
    bool counted = false;
    for (auto line : lines_of(dev)) {
        // Cutting at the colon before splitting at blanks also handles "eth0:1234", where no blank
        // separates the name from the first number.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto name = trim_white_space(line.substr(0, colon));
        // The two header lines hold "|" and no colon-separated name.
        if (name.empty() || name.find('|') != std::string_view::npos || !is_counted_interface(name))
            continue;
        auto tokens = split_white_space(line.substr(colon + 1));
        // Eight receive columns, then the transmitted bytes.
        if (tokens.size() < 9)
            return std::nullopt;
        auto rx = parse_u64(tokens[0]);
        auto tx = parse_u64(tokens[8]);
        if (!rx || !tx)
            return std::nullopt;
        // The sums stop at the largest value instead of wrapping round to a small one.
        traffic.rx = traffic.rx > UINT64_MAX - *rx ? UINT64_MAX : traffic.rx + *rx;
        traffic.tx = traffic.tx > UINT64_MAX - *tx ? UINT64_MAX : traffic.tx + *tx;
        counted = true;
    }
    if (!counted)
        return std::nullopt;
    return traffic;
}

std::string battery_state_word(std::string_view status)
{
    status = trim_white_space(status);
    if (status == "Charging")
        return "charging";
    if (status == "Discharging")
        return "discharging";
    if (status == "Full")
        return "charged";
    if (status == "Not charging")
        return "AC attached";
    // States without a word of their own pass through in lower case, so "Unknown" becomes
    // "unknown".
    return ascii_lower(status);
}

// Signed, because a temperature may be below zero. The trim removes the newline that sysfs puts
// after a value.
std::optional<std::int64_t> sysfs_integer(std::string_view text)
{
    text = trim_white_space(text);
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace ProcText

namespace {

// A directory is listed in no fixed order, so sorting keeps the choice of the first battery the
// same from call to call. A missing folder gives an empty list, as the error_code overloads do not
// throw.
std::vector<fs::path> sorted_entries(fs::path const& folder)
{
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<std::int64_t> read_integer(fs::path const& path)
{
    auto text = read_small_file(path);
    if (!text)
        return std::nullopt;
    return ProcText::sysfs_integer(*text);
}

void read_battery(fs::path const& root, DeviceStatus& status)
{
    for (auto const& supply : sorted_entries(root / "sys/class/power_supply")) {
        auto type = read_small_file(supply / "type");
        if (!type || trim_white_space(*type) != "Battery")
            continue;
        // The first battery decides, readable or not.
        auto capacity = read_integer(supply / "capacity");
        auto state = read_small_file(supply / "status");
        // Both fields are set together or not at all. The UTF-8 check is here because the state
        // ends up in a JSON string.
        if (capacity && *capacity >= 0 && *capacity <= 100 && state && !trim_white_space(*state).empty()
            && is_valid_utf8(*state)) {
            status.battery_pct = static_cast<std::uint8_t>(*capacity);
            status.battery_state = ProcText::battery_state_word(*state);
        }
        return;
    }
}

// Gives the highest level reached in any readable zone. No readable zone gives nothing, while a
// zone below its trip points gives 0.
std::optional<std::uint8_t> read_thermal(fs::path const& root)
{
    std::optional<std::uint8_t> worst;
    for (auto const& zone : sorted_entries(root / "sys/class/thermal")) {
        if (!zone.filename().string().starts_with("thermal_zone"))
            continue;
        auto temperature = read_integer(zone / "temp");
        if (!temperature)
            continue;
        std::uint8_t level = 0;
        // Trip points are numbered from 0, so the first missing type file ends the list; 64 only
        // bounds the loop.
        for (int trip = 0; trip < 64; ++trip) {
            auto type = read_small_file(zone / ("trip_point_" + std::to_string(trip) + "_type"));
            if (!type)
                break;
            auto limit = read_integer(zone / ("trip_point_" + std::to_string(trip) + "_temp"));
            // Temperature and limit come in the same unit and need no conversion. A limit of 0 or
            // less is treated as unset, as every ordinary temperature would exceed it.
            if (!limit || *limit <= 0 || *temperature < *limit)
                continue;
            auto word = trim_white_space(*type);
            // At 96000, with a passive trip at 95000 and a critical one at 105000, the zone
            // reaches level 1. Other types, such as "active", count as 0.
            std::uint8_t reached = word == "critical" ? 3 : word == "hot" ? 2 : word == "passive" ? 1 : 0;
            level = std::max(level, reached);
        }
        worst = std::max(worst.value_or(0), level);
    }
    return worst;
}

// Hardware threads of one core share the same package and core numbers, so the set merges them:
// eight processors with two threads per core leave four pairs. The package belongs in the pair
// because core numbers can repeat between packages.
std::optional<std::uint32_t> read_physical_cores(fs::path const& root)
{
    std::set<std::pair<std::int64_t, std::int64_t>> cores;
    for (auto const& cpu : sorted_entries(root / "sys/devices/system/cpu")) {
        auto name = cpu.filename().string();
        // Keeps "cpu0" and "cpu12" but drops neighbours such as "cpufreq" and "cpuidle", whose
        // rest is not a number.
        if (name.size() < 4 || !name.starts_with("cpu") || !parse_u64(std::string_view(name).substr(3)))
            continue;
        auto package = read_integer(cpu / "topology/physical_package_id");
        auto core = read_integer(cpu / "topology/core_id");
        if (!package || !core)
            continue;
        cores.emplace(*package, *core);
    }
    if (cores.empty())
        return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
}

} // namespace

// Gives the busy share since the previous reading, whichever caller took it. Going from 150 busy
// of 1000 to 180 of 1100 is 30 of 100 ticks, so 30.0.
std::optional<double> DeviceSampler::cpu_share()
{
    auto text = read_small_file(m_options.root / "proc/stat");
    if (!text)
        return std::nullopt;
    auto ticks = ProcText::cpu_ticks(*text);
    if (!ticks)
        return std::nullopt;
    std::lock_guard lock(m_ticks_lock);
    // The first reading has nothing to compare with, so it is only stored and the share stays
    // empty until the next call.
    if (!m_ticks_initialised) {
        m_previous = *ticks;
        m_ticks_initialised = true;
        return std::nullopt;
    }
    auto previous = std::exchange(m_previous, *ticks);
    // Also prevents a division by zero when two calls fall within one tick. The file is read
    // before the lock is taken, so an older reading can arrive after a newer one; it gives nothing
    // too, yet becomes the new baseline.
    if (ticks->total <= previous.total)
        return std::nullopt;
    auto busy = ticks->busy >= previous.busy ? ticks->busy - previous.busy : 0;
    double share = static_cast<double>(busy) / static_cast<double>(ticks->total - previous.total) * 100.0;
    if (!std::isfinite(share) || share > 100.0)
        return std::nullopt;
    return share;
}

std::optional<std::uint32_t> DeviceSampler::core_count()
{
    // Concurrent first callers wait here until the count is written, so m_cores needs no lock
    // afterwards. A failed count is remembered as well and is not tried again.
    std::call_once(m_cores_once, [this] { m_cores = read_physical_cores(m_options.root); });
    return m_cores;
}

DeviceStatus DeviceSampler::sample()
{
    auto const& root = m_options.root;
    DeviceStatus status;
    if (auto online = read_small_file(root / "sys/devices/system/cpu/online"))
        status.threads = ProcText::cpu_list_count(*online);
    status.cores = core_count();
    status.os = build_os_name();
    status.arch = build_arch_name();
    status.cpu = cpu_share();
    if (auto loadavg = read_small_file(root / "proc/loadavg"))
        status.load1 = ProcText::load1(*loadavg);
    if (auto meminfo = read_small_file(root / "proc/meminfo")) {
        auto memory = ProcText::memory(*meminfo);
        status.mem_total = memory.total;
        status.mem_used = memory.used;
        status.swap_total = memory.swap_total;
        status.swap_used = memory.swap_used;
    }
    if (auto uptime = read_small_file(root / "proc/uptime"))
        status.uptime_secs = ProcText::uptime_seconds(*uptime);
    read_battery(root, status);
    if (auto pressure = read_small_file(root / "proc/pressure/memory"))
        status.mem_pressure = ProcText::memory_pressure(*pressure);
    status.thermal = read_thermal(root);
    if (auto dev = read_small_file(root / "proc/net/dev")) {
        if (auto traffic = ProcText::net_traffic(*dev)) {
            status.net_rx = traffic->rx;
            status.net_tx = traffic->tx;
        }
    }
    struct statvfs volume { };
    if (::statvfs(root.c_str(), &volume) == 0 && volume.f_frsize > 0) {
        // The product of two 64-bit numbers may not fit in 64 bits, so it is formed in 128 and
        // checked before narrowing.
        auto block = static_cast<unsigned __int128>(volume.f_frsize);
        auto total = block * volume.f_blocks;
        // f_bavail leaves out blocks reserved for the superuser, so these count as used. With
        // blocks of 4096 bytes, 1000 in total and 300 available, used is 700 * 4096 = 2867200.
        auto available = block * volume.f_bavail;
        if (available <= total && total <= UINT64_MAX) {
            status.disk_total = static_cast<std::uint64_t>(total);
            status.disk_used = static_cast<std::uint64_t>(total - available);
        }
    }
    return status;
}

} // namespace Quill
