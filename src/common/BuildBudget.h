#pragma once

#include <cstdint>

namespace Quill {

// What a reader of outside input may build from it, whatever its bytes claim. Limits on the bytes read do not bound
// what is made of them: a few hundred kilobytes of compressed XML can list fifty million empty elements, and one
// long string may be named by every cell of a sheet.
struct BuildLimits {
    // Bytes of text kept.
    std::uint64_t text_bytes { 0 };
    // Records kept (nodes, entries, chapters: whatever the reader counts).
    std::uint64_t items { 0 };
};

// One budget per read, charged before anything is built. A charge that does not fit is not taken and spends the
// budget for good, so the reader stops there and refuses, naming the limit reached (`spent_on`).
class BuildBudget {
public:
    enum class Spent {
        No,
        Text,
        Items,
    };

    explicit BuildBudget(BuildLimits limits)
        : m_limits(limits)
    {
    }

    // `bytes` of text, `times` over (one string kept for each of its uses). False once spent.
    bool charge_text(std::uint64_t bytes, std::uint64_t times = 1);
    bool charge_items(std::uint64_t count = 1);
    // Gives back what was charged for something built and then dropped.
    void refund(std::uint64_t text_bytes, std::uint64_t items);

    bool spent() const { return m_spent != Spent::No; }
    Spent spent_on() const { return m_spent; }
    BuildLimits const& limits() const { return m_limits; }
    std::uint64_t text_used() const { return m_text; }
    std::uint64_t items_used() const { return m_items; }

private:
    BuildLimits m_limits;
    std::uint64_t m_text { 0 };
    std::uint64_t m_items { 0 };
    Spent m_spent { Spent::No };
};

} // namespace Quill
