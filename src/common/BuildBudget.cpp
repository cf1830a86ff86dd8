/*
 * Counts text bytes and items against two limits. The first charge that does not fit is not added
 * and sets m_spent, after which every charge of either kind fails, even after a refund.
 */
#include "common/BuildBudget.h"

#include <algorithm>

namespace Quill {

bool BuildBudget::charge_text(std::uint64_t bytes, std::uint64_t times)
{
    if (m_spent != Spent::No)
        return false;
    auto room = m_limits.text_bytes - std::min(m_text, m_limits.text_bytes);
    // Dividing avoids overflow in the product: with room for 10 bytes and 3 per copy, 10 / 3 gives
    // 3, so 4 copies are refused.
    if (bytes != 0 && times > room / bytes) {
        m_spent = Spent::Text;
        return false;
    }
    m_text += bytes * times;
    return true;
}

bool BuildBudget::charge_items(std::uint64_t count)
{
    if (m_spent != Spent::No)
        return false;
    if (count > m_limits.items - std::min(m_items, m_limits.items)) {
        m_spent = Spent::Items;
        return false;
    }
    m_items += count;
    return true;
}

void BuildBudget::refund(std::uint64_t text_bytes, std::uint64_t items)
{
    // Refunding more than was charged stops at zero instead of wrapping round.
    m_text -= std::min(m_text, text_bytes);
    m_items -= std::min(m_items, items);
}

} // namespace Quill
