#pragma once

// A kernel file tree in a temporary folder, laid out as the device sampler reads it under its root.

#include "support/TestSupport.h"

#include <filesystem>
#include <string>

namespace Quill::Testing {

class ProcFixture {
public:
    ProcFixture()
    {
        put("proc/loadavg", "0.52 0.58 0.59 2/1019 12345\n");
        put("proc/stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 50 0 25 400 25 0 0 0 0 0\n");
        put("sys/devices/system/cpu/online", "0-3\n");
        // Integer division gives the four CPUs the core ids 0, 0, 1, 1 in one package: two cores
        // with two threads each. A test that expects 2 cores relies on this.
        for (int cpu = 0; cpu < 4; ++cpu) {
            put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id", "0\n");
            put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_id",
                std::to_string(cpu / 2) + "\n");
        }
        // The figures are in kB, so MemTotal is 16000000 * 1024 = 16384000000 bytes once
        // converted.
        put("proc/meminfo",
            "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
            "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
        put("proc/uptime", "12345.67 40000.00\n");
        put("proc/pressure/memory",
            "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
            "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
        put("proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
            "carrier compressed\n"
            "    lo:  5000      50    0    0    0     0          0         0     5000      50    0    0    0     0     "
            "  0          0\n"
            "  eth0: 1000000   900    0    0    0     0          0         0   200000     800    0    0    0     0     "
            "  0          0\n");
        put("sys/class/power_supply/AC/type", "Mains\n");
        put("sys/class/power_supply/BAT0/type", "Battery\n");
        put("sys/class/power_supply/BAT0/capacity", "87\n");
        put("sys/class/power_supply/BAT0/status", "Discharging\n");
        put("sys/class/thermal/thermal_zone0/temp", "45000\n");
        put("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
        put("sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
        put("sys/class/thermal/thermal_zone0/trip_point_1_type", "critical\n");
        put("sys/class/thermal/thermal_zone0/trip_point_1_temp", "105000\n");
    }

    // The reference points into this fixture, so it must not be used after the fixture is gone.
    std::filesystem::path const& root() const { return m_dir.path(); }

    void put(std::string const& relative, std::string const& text)
    {
        // The parent folders are created first, because opening a file for writing does not create
        // them.
        auto path = m_dir / relative;
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
    }
    // Takes a single file or a whole folder, and a path that does not exist is no error.
    void remove(std::string const& relative) { std::filesystem::remove_all(m_dir / relative); }

private:
    TempDir m_dir;
};

} // namespace Quill::Testing
