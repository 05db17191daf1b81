/*
 * Converts text by the EUC byte rules or copies it unchanged, as the flag set at construction
 * says; storedBytes measures the converted text.
 */
#include "DbText.h"

#include "EucSjis.h"

namespace telvane {

std::string DbText::toDb(std::string_view sjis) const
{
    return m_euc ? SjisToEuc(sjis) : std::string(sjis);
}

std::string DbText::fromDb(std::string_view dbText) const
{
    return m_euc ? EucToSjis(dbText) : std::string(dbText);
}

std::size_t DbText::storedBytes(std::string_view sjis) const
{
    return m_euc ? SjisToEuc(sjis).size() : sjis.size();
}

} // namespace telvane
