#pragma once
// The window "顧客データ取込": a CSV address book (or the desk's own customer export)
// read into a preview with its column mapping, every line checked against the file and
// the database with the problems listed per line, and the import, all or nothing, with
// progress and cancel. "取込" stays disabled while any problem is listed.
//
// The database work (what the database holds, the import's transaction) runs on the
// desk's Work worker; the GUI thread reads the file, shows and checks.

#include "CustomerImport.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace telvane {

class DeskDatabase;
class TDM1;

class TFormTokuiImport : public QDialog
{
    Q_OBJECT

public:
    // Rows the preview grid shows (every line is checked).
    static constexpr int kPreviewRows = 500;

    // allocator: makes the id allocation for one import (CounterTokuiID).
    TFormTokuiImport(TDM1& dm, DeskDatabase& database, std::function<TokuiIdAllocator()> allocator,
                     QWidget* parent = nullptr);
    ~TFormTokuiImport() override;

    // The file dialog; tests answer it. Empty: nothing chosen.
    std::function<QString()> ChooseFile;

    // Reads a file into the preview and checks it (the database part in the background).
    void OpenFile(const QString& path);
    void ImportClick();
    void CancelClick();

    // What the checks found: the plan of the current file and mapping, once the
    // database's side has come.
    const std::optional<ImportPlan>& Plan() const { return m_plan; }
    bool Running() const { return m_running; }
    // Customers stored by the last import of this window (0 when none).
    int ImportedCustomers() const { return m_imported; }

signals:
    // The database answered the check (the problem list is complete).
    void checked();
    // An import ended (stored, cancelled, refused or failed); the status line says which.
    void importEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void reparse();
    void fillMapping();
    void fillPreview();
    void readSnapshot();
    void replan();
    void showProblems(const std::vector<ImportProblem>& problems);
    void updateButtons();
    void mappingChanged();
    ImportSettings importSettings() const;

    TDM1& m_dm;
    DeskDatabase& m_database;
    std::function<TokuiIdAllocator()> m_allocator;

    QLineEdit* m_fileEdit;
    QComboBox* m_encoding;
    QComboBox* m_delimiter;
    std::array<QComboBox*, kImportFieldCount> m_fields{};
    std::array<QCheckBox*, 3> m_register{};
    QTableWidget* m_preview;
    QTableWidget* m_problems;
    QLabel* m_status;
    QProgressBar* m_progress;
    QPushButton* m_import;
    QPushButton* m_cancel;
    QPushButton* m_close;
    QTimer* m_progressTimer;

    std::string m_bytes;
    ImportTable m_table;
    ImportMapping m_mapping;
    std::optional<ImportSnapshot> m_snapshot;
    std::optional<ImportPlan> m_plan;
    std::uint64_t m_snapshotRequest = 0;
    std::shared_ptr<ImportProgress> m_runProgress;
    bool m_running = false;
    bool m_filling = false;
    int m_imported = 0;
};

} // namespace telvane
