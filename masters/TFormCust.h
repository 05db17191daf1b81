#pragma once
// The customer dialog "顧客マスタ": codes, names, parent customer, address and contact
// data on the page "基本情報"; with the HideVexo setting on, also kind, rank, industry,
// schedule flag and the linked staff members on the page "詳細情報". Its working record
// is the data module's QTokui; the opener saves it (SaveTokui) after OK.

#include "TMasterDialog.h"

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QContextMenuEvent;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace telvane {

class TCodeEdit;

class TFormCust : public TMasterDialog
{
    Q_OBJECT

public:
    TFormCust(TDM1& dm, QWidget* parent = nullptr);

    QString EditMode;                // "追加" or "修正"
    std::int32_t TargetTokuiID = -1; // -1 for a new customer
    bool UserListChanged = false;

    void FormShow() override;
    bool FormCloseQuery() override;

    void EditTokuiNameExit(); // the short-name default
    void btnAddClick();       // left list -> right list
    void btnDelClick();       // right list -> left list
    void EditParentCodeExit();
    void SpeedButton1Click(); // parent customer
    void EditTokuiRankIDExit();
    void SpeedButton2Click(); // rank
    void EditGyoushuIDExit();
    void SpeedButton3Click(); // industry

    // The save stored the customer row as id. A new customer becomes that row ("修正"
    // with its id), so OK again after a failure later in the save changes the row and
    // writes the links instead of adding a second customer.
    void RowStored(std::int32_t id);

    // Staff ids of the right list ("関係者"), top to bottom; empty when it has none.
    std::vector<std::string> LinkedUserIDs() const;
    QTabWidget* PageControl() const { return m_pages; }

    // The desk's external tools menu, the dialog's context menu. The desk's main window
    // owns it and sets it here (nullptr when it goes); without one there is no context menu.
    static void SetToolPop(QMenu* menu);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    static void moveRow(QTableWidget* from, QTableWidget* to);
    void fillList(QTableWidget* list, const db::RowSet& rs);

    QTabWidget* m_pages;
    TCodeEdit* m_editTokuiCode1;
    TCodeEdit* m_editTokuiCode2;
    TCodeEdit* m_editTokuiName;
    TCodeEdit* m_editTokuiNameS;
    TCodeEdit* m_editParentCode1;
    QComboBox* m_cbTokuiKubun;
    QComboBox* m_cbSchedule;
    QTableWidget* m_userList1;
    QTableWidget* m_userList2;
};

// The saving steps after OK (add: a new id, retried when another desk took it; change:
// only the fields changed since the dialog opened, through SaveChanges; a customer another
// desk deleted meanwhile is stored as a new one when the person says so), the parent by HideVexo,
// then the staff links only when they were changed and the customer row is in. Throws db::DbError
// when the database refuses. Gives the customer id. rowStored (if set) gets the id as soon as the
// customer row is written, before the links: a failure after it leaves that row in the database.
std::int32_t SaveTokui(TDM1& dm, RecordBinder& rec, bool add, bool linksChanged,
                       const std::vector<std::string>& linkedUserIDs,
                       const std::function<void(std::int32_t)>& rowStored = {});

} // namespace telvane
