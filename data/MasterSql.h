#pragma once
// The statements of the master windows (the master list, the customer, number and staff
// dialogs, the code-entry look-ups): fixed texts with named parameters, the one place
// they are written. The dialogs run them through their steps (masters/DbStep.h); texts
// bound to them are in the database's encoding (DbText).

#include <QString>

#include <string>

namespace telvane::MasterSql {

// Code-entry look-ups: the row of a customer code (:TokuiCode1, :TokuiCode2), of a staff
// id (:UserID), of a rank (:RankID) and of an industry (:GyoushuID).
extern const char* const kCustomerByCode;
extern const char* const kStaffById;
extern const char* const kRankById;
extern const char* const kGyoushuById;

// The customer dialog: the staff linked to customer :TokuiID and the staff not linked
// (UserID, UserName, by UserID), and how many other customers (TokuiID <> :TokuiID) hold
// the code :TokuiCode1, :TokuiCode2 (column C).
extern const char* const kLinkedUsers;
extern const char* const kNotLinkedUsers;
extern const char* const kCodeTaken;

// The staff dialog: how many staff hold the id :UserID (column C).
extern const char* const kUserIdTaken;

// The master list: the customer of the number :TelNo (TokuiID), and how many numbers
// name the staff :UserID as their own staff (column C).
extern const char* const kTokuiIdOfTelNo;
extern const char* const kTelNosOfUser;

} // namespace telvane::MasterSql

namespace telvane {

// The master list's statement of a mode ("Tel", "Tokui", "User") and its LIKE pattern
// (empty text: no filter). The text is bound as a parameter: a quote in it is searched
// for and never changes the statement; "%" and "_" in it are literal. The engines' LIKE
// compares bytes, so the list keeps only the rows whose filter column holds the text on
// character boundaries (the data set's row filter: filterField and needle). A text
// longer than the filter column finds nothing. driver: the Driver setting.
struct ExtractStatement
{
    std::string sql;
    std::string pattern; // bound as :Pattern when not empty
    std::string filterField;
    std::string needle;
};
ExtractStatement BuildExtract(const QString& mode, const std::string& text, int driver);

} // namespace telvane
