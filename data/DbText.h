#pragma once
// The database's text encoding, by the MojiCode setting: the desk's texts are Shift_JIS
// (CP932) bytes; with MojiCode 1 the database holds EUC-JP. Every text the desk writes
// or reads goes through one of these, so that which encoding a column holds is decided
// in one place (the data module, the import, the master dialogs, the exports).
//
// With MojiCode 0 (or any other value) texts pass unchanged. ASCII is the same bytes in
// both encodings, so converting a code, a number or an address changes nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace telvane {

class DbText
{
public:
    explicit DbText(int mojiCode = 0) : m_euc(mojiCode == 1) {}

    // The database holds EUC-JP.
    bool euc() const { return m_euc; }

    // Shift_JIS -> the database's encoding (SjisToEuc with EUC-JP).
    std::string toDb(std::string_view sjis) const;
    // The database's encoding -> Shift_JIS (EucToSjis with EUC-JP).
    std::string fromDb(std::string_view dbText) const;
    // Bytes a Shift_JIS text takes in a column (column widths count stored bytes).
    std::size_t storedBytes(std::string_view sjis) const;

private:
    bool m_euc;
};

} // namespace telvane
