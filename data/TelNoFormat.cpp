#include "TelNoFormat.h"

#include "Cp932.h"
#include "Cp932Qt.h"
#include "TelNoRules.h"

#include <phonenumbers/geocoding/phonenumber_offline_geocoder.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QString>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace telvane {

namespace {

namespace pn = i18n::phonenumbers;

// The longest stored number worth asking the library about: a key is at most 20
// characters; longer texts are shown unchanged and kept out of the cache.
constexpr std::size_t kMaxNumber = 32;
// Distinct numbers held; the whole cache is dropped when it is full (a call log holds
// far fewer distinct numbers than rows).
constexpr std::size_t kCacheEntries = 8192;

struct Reading
{
    std::string shown;
    std::string description; // CP932
};

// A stored number in three parts: the call prefixes, the number proper, and what
// follows its first "*" or "/" (both cut off by NormalizeTelNo for the look-up).
struct StoredParts
{
    std::string_view prefix;
    std::string_view number;
    std::string_view suffix;
};

StoredParts splitStored(std::string_view stored)
{
    const std::size_t prefixLength = CallPrefixLength(stored);
    std::string_view rest = stored.substr(prefixLength);
    const std::size_t cut = rest.find_first_of("*/", 1);
    return {stored.substr(0, prefixLength), rest.substr(0, cut),
            cut == std::string_view::npos ? std::string_view() : rest.substr(cut)};
}

bool allDigits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string digitsOf(std::string_view s)
{
    std::string digits;
    std::copy_if(s.begin(), s.end(), std::back_inserter(digits),
                 [](char c) { return c >= '0' && c <= '9'; });
    return digits;
}

const pn::PhoneNumberOfflineGeocoder& geocoder()
{
    static const pn::PhoneNumberOfflineGeocoder instance;
    return instance;
}

const icu::Locale& japanese()
{
    static const icu::Locale locale("ja");
    return locale;
}

// The geocoder falls back to the country's name where it knows no area.
const std::string& japanInJapanese()
{
    static const std::string name = [] {
        icu::UnicodeString display;
        icu::Locale("", "JP").getDisplayCountry(japanese(), display);
        std::string utf8;
        display.toUTF8String(utf8);
        return utf8;
    }();
    return name;
}

std::string describeValid(const pn::PhoneNumber& n)
{
    const pn::PhoneNumberUtil& util = *pn::PhoneNumberUtil::GetInstance();
    std::string utf8;
    if (n.country_code() != 81) {
        const std::string country = geocoder().GetDescriptionForValidNumber(n, japanese(), "JP");
        utf8 = country.empty() ? "国際電話" : "国際電話（" + country + "）";
        return Utf8ToCp932(utf8);
    }
    switch (util.GetNumberType(n)) {
    case pn::PhoneNumberUtil::FIXED_LINE:
    case pn::PhoneNumberUtil::FIXED_LINE_OR_MOBILE: {
        const std::string area = geocoder().GetDescriptionForValidNumber(n, japanese());
        utf8 = area.empty() || area == japanInJapanese() ? "固定電話" : area + "（固定電話）";
        break;
    }
    case pn::PhoneNumberUtil::MOBILE:
        utf8 = "携帯電話";
        break;
    case pn::PhoneNumberUtil::VOIP:
        utf8 = "IP電話";
        break;
    case pn::PhoneNumberUtil::TOLL_FREE:
        utf8 = "フリーダイヤル";
        break;
    case pn::PhoneNumberUtil::UAN:
        utf8 = "ナビダイヤル";
        break;
    default:
        break;
    }
    return Utf8ToCp932(utf8);
}

Reading read(std::string_view stored)
{
    Reading r{std::string(stored), {}};
    const StoredParts parts = splitStored(stored);
    if (parts.number.size() < 3 || parts.number.size() > kMaxNumber ||
        parts.number.front() != '0' || !allDigits(parts.number))
        return r;

    const pn::PhoneNumberUtil& util = *pn::PhoneNumberUtil::GetInstance();
    pn::PhoneNumber n;
    const std::string number(parts.number);
    if (util.Parse(number, "JP", &n) != pn::PhoneNumberUtil::NO_PARSING_ERROR ||
        !util.IsValidNumber(n))
        return r;

    std::string formatted;
    if (number.starts_with("010"))
        util.FormatOutOfCountryCallingNumber(n, "JP", &formatted);
    else if (n.country_code() == 81)
        util.Format(n, pn::PhoneNumberUtil::NATIONAL, &formatted);
    // A form that drops or adds a digit (a Japanese number dialled through 010, a trunk
    // prefix the library puts back) would show another number than the one stored.
    if (formatted.empty() || digitsOf(formatted) != number)
        return r;

    r.shown.clear();
    if (!parts.prefix.empty()) {
        r.shown += parts.prefix;
        r.shown += ' ';
    }
    r.shown += formatted;
    r.shown += parts.suffix;
    r.description = describeValid(n);
    return r;
}

Reading cachedRead(std::string_view stored)
{
    if (stored.size() > kMaxNumber + 16)
        return {std::string(stored), {}};
    static std::mutex mutex;
    static std::unordered_map<std::string, Reading> cache;
    const std::string key(stored);
    {
        const std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end())
            return it->second;
    }
    Reading r = read(stored);
    const std::lock_guard lock(mutex);
    if (cache.size() >= kCacheEntries)
        cache.clear();
    cache.emplace(key, r);
    return r;
}

} // namespace

std::string FormatTelNo(std::string_view stored)
{
    return cachedRead(stored).shown;
}

std::string DescribeTelNo(std::string_view stored)
{
    return cachedRead(stored).description;
}

std::string EnteredTelNo(std::string_view typed)
{
    QString text = fromCp932(typed).normalized(QString::NormalizationForm_KC).trimmed();
    const bool plus = text.startsWith(QLatin1Char('+'));
    if (plus)
        text.remove(0, 1);
    static const QString kSeparators =
        QStringLiteral("-()\u2010\u2011\u2013\u2014\u2015\u2212\u30FC.");
    std::string digits;
    for (const QChar ch : std::as_const(text)) {
        if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
            digits += char(ch.unicode());
        else if (!ch.isSpace() && !kSeparators.contains(ch))
            return std::string(typed);
    }
    if (digits.empty())
        return std::string(typed);
    if (!plus)
        return digits;
    if (digits.starts_with("81")) {
        // "+81 (0)3-…": the written trunk 0 is not dialled twice.
        std::string national = digits.substr(2);
        if (national.starts_with('0'))
            national.erase(0, 1);
        return national.empty() ? std::string(typed) : "0" + national;
    }
    return "010" + digits;
}

} // namespace telvane
