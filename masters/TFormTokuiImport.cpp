/*
 * Turns a CSV file into customer records through a modal window: the bytes are parsed, a column
 * mapping is guessed, and a plan is computed and then carried out. OpenFile() parses at once and
 * requests a database snapshot in the background. Until the snapshot arrives, replan() can show
 * only the parser's problems, and afterwards each change of mapping, encoding or delimiter plans
 * again. ImportClick() hands copies of the table and mapping to a job on the Work lane, while
 * m_runProgress carries counters and the cancel flag between the two threads. m_running locks the
 * inputs and blocks closing until the reply arrives.
 */
#include "TFormTokuiImport.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "TDM1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace telvane {

namespace {

// The returned item has no owner yet; each caller passes it straight to setItem(), which gives it
// to the table.
QTableWidgetItem* plainItem(const QString& text)
{
    // QTableWidgetItem shows its text as plain text; the flags keep the grid read-only.
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

// Builds the widgets first and connects most signals last, so that filling the encoding and
// delimiter boxes here does not start a reparse.
TFormTokuiImport::TFormTokuiImport(TDM1& dm, DeskDatabase& database,
                                   std::function<TokuiIdAllocator()> allocator, QWidget* parent)
    : QDialog(parent), m_dm(dm), m_database(database), m_allocator(std::move(allocator))
{
    setObjectName(QStringLiteral("FormTokuiImport"));
    setWindowTitle(QStringLiteral("顧客データ取込"));
    resize(900, 640);

    ChooseFile = [this] {
        return QFileDialog::getOpenFileName(this, QStringLiteral("取り込むファイル"), {},
                                            QStringLiteral("CSV (*.csv *.txt *.tsv);;すべて (*)"));
    };

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("ファイル")));
    m_fileEdit = new QLineEdit;
    m_fileEdit->setObjectName(QStringLiteral("EditFile"));
    m_fileEdit->setReadOnly(true);
    top->addWidget(m_fileEdit, 1);
    auto* browse = new QPushButton(QStringLiteral("参照..."));
    browse->setObjectName(QStringLiteral("btnBrowse"));
    top->addWidget(browse);
    top->addWidget(new QLabel(QStringLiteral("文字コード")));
    m_encoding = new QComboBox;
    m_encoding->setObjectName(QStringLiteral("cbEncoding"));
    // The order of the entries is part of the logic: reparse() casts the current index directly to
    // ImportEncoding, and the delimiter box below is cast to ImportDelimiter in the same way. A
    // new or moved entry needs the matching change in the enum.
    m_encoding->addItems(
        {QStringLiteral("自動"), QStringLiteral("Shift_JIS"), QStringLiteral("UTF-8")});
    top->addWidget(m_encoding);
    top->addWidget(new QLabel(QStringLiteral("区切り")));
    m_delimiter = new QComboBox;
    m_delimiter->setObjectName(QStringLiteral("cbDelimiter"));
    m_delimiter->addItems(
        {QStringLiteral("自動"), QStringLiteral("カンマ"), QStringLiteral("タブ")});
    top->addWidget(m_delimiter);

    auto* mappingBox = new QGroupBox(QStringLiteral("列の割り当て"));
    auto* grid = new QGridLayout(mappingBox);
    for (int f = 0; f < kImportFieldCount; ++f) {
        const auto field = ImportField(f);
        // Fields fill blocks of six rows, each block three grid columns wide for label, combo and
        // check box. Field 7, for example, lands in row 1 with its label in column 3, its combo in
        // column 4 and any check box in column 5.
        const int row = f % 6;
        const int col = (f / 6) * 3;
        grid->addWidget(new QLabel(ImportFieldCaption(field)), row, col);
        auto* combo = new QComboBox;
        combo->setObjectName(QStringLiteral("cbField%1").arg(f));
        combo->setMinimumContentsLength(12);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        grid->addWidget(combo, row, col + 1);
        m_fields[std::size_t(f)] = combo;
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { mappingChanged(); });
        // Offset from Tel1, which relies on the three phone fields being consecutive in
        // ImportField. Offsets 0 to 2 get a check box and index m_register; for other fields the
        // offset falls outside that range and the slot stays unused.
        const int tel = f - int(ImportField::Tel1);
        if (tel >= 0 && tel < 3) {
            auto* check = new QCheckBox(QStringLiteral("番号登録"));
            check->setObjectName(QStringLiteral("chkRegister%1").arg(tel));
            // Set before the connect below, so the initial state does not call mappingChanged()
            // while the window is still being built.
            check->setChecked(m_mapping.registerTel[std::size_t(tel)]);
            grid->addWidget(check, row, col + 2);
            m_register[std::size_t(tel)] = check;
            connect(check, &QCheckBox::toggled, this, [this] { mappingChanged(); });
        }
    }

    m_preview = new QTableWidget;
    m_preview->setObjectName(QStringLiteral("PreviewGrid"));
    m_preview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_preview->verticalHeader()->setVisible(false);
    m_problems = new QTableWidget(0, 2);
    m_problems->setObjectName(QStringLiteral("ProblemList"));
    m_problems->setHorizontalHeaderLabels({QStringLiteral("行"), QStringLiteral("問題")});
    m_problems->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_problems->verticalHeader()->setVisible(false);
    m_problems->horizontalHeader()->setStretchLastSection(true);
    m_problems->setColumnWidth(0, 60);
    for (QTableWidget* table : {m_preview, m_problems})
        table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(m_preview);
    split->addWidget(m_problems);
    split->setSizes({300, 160});

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("StatusLabel"));
    m_status->setTextFormat(Qt::PlainText);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("ImportProgress"));
    // A range of 0 to 1 with value 0 draws an empty bar; QProgressBar would show a busy animation
    // for a range of 0 to 0.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_import = new QPushButton(QStringLiteral("取込"));
    m_import->setObjectName(QStringLiteral("btnImport"));
    m_cancel = new QPushButton(QStringLiteral("中止"));
    m_cancel->setObjectName(QStringLiteral("btnCancel"));
    m_close = new QPushButton(QStringLiteral("閉じる"));
    m_close->setObjectName(QStringLiteral("btnClose"));
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_progress);
    bottom->addWidget(m_import);
    bottom->addWidget(m_cancel);
    bottom->addWidget(m_close);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(mappingBox);
    layout->addWidget(split, 1);
    layout->addLayout(bottom);

    // The running job only updates shared counters; this timer copies them to the bar on the GUI
    // thread ten times a second, so the worker does not touch a widget. It runs from ImportClick()
    // until the reply.
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        if (!m_runProgress)
            return;
        // The lower bound of 1 keeps a total of 0 from switching the bar to its busy animation.
        m_progress->setRange(0, std::max(1, m_runProgress->total.load()));
        m_progress->setValue(m_runProgress->done.load());
    });

    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = ChooseFile ? ChooseFile() : QString();
        if (!path.isEmpty())
            OpenFile(path);
    });
    connect(m_encoding, &QComboBox::currentIndexChanged, this, [this] { reparse(); });
    connect(m_delimiter, &QComboBox::currentIndexChanged, this, [this] { reparse(); });
    connect(m_import, &QPushButton::clicked, this, &TFormTokuiImport::ImportClick);
    connect(m_cancel, &QPushButton::clicked, this, &TFormTokuiImport::CancelClick);
    connect(m_close, &QPushButton::clicked, this, &TFormTokuiImport::reject);

    m_status->setText(QStringLiteral("取り込むファイルを選んでください。"));
    updateButtons();
}

TFormTokuiImport::~TFormTokuiImport()
{
    // An import still running is rolled back; its reply finds no window.
    if (m_runProgress)
        m_runProgress->cancel = true;
    // A request id of 0 means that no snapshot read is pending.
    if (m_snapshotRequest)
        m_database.cancel(m_snapshotRequest);
}

// Gathers the values on the calling thread, so a job receives a plain copy and needs no access to
// m_dm. It is called anew for each plan and again when the import starts.
ImportSettings TFormTokuiImport::importSettings() const
{
    const TDM1Settings& s = m_dm.settings();
    ImportSettings out;
    out.mojiCode = s.MojiCode;
    out.kyokuban = s.Kyokuban;
    out.tokuiCodeKeta = s.TokuiCodeKeta;
    out.hideVexo = s.HideVexo;
    out.createDate = m_dm.CreateDateText();
    out.saveDate = m_dm.SaveDateText();
    return out;
}

void TFormTokuiImport::OpenFile(const QString& path)
{
    if (m_running)
        return;
    m_fileEdit->setText(path);
    m_bytes.clear();
    QString error;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        error = QStringLiteral("ファイルを開けません（%1）。").arg(file.errorString());
    else if (file.size() > qint64(kImportMaxFileBytes))
        error = QStringLiteral("ファイルが大きすぎます（最大 %1 MB）。")
                    .arg(kImportMaxFileBytes / (1024 * 1024));
    else {
        // The read is bounded as well, because the file can grow after size() was checked; at most
        // one byte more than the limit is taken into memory.
        const QByteArray read = file.read(qint64(kImportMaxFileBytes) + 1);
        m_bytes.assign(read.constData(), std::size_t(read.size()));
    }
    if (error.isEmpty()) {
        reparse();
    } else {
        m_table = ImportTable{};
        m_table.problems.push_back({0, error});
        m_mapping = ImportMapping{};
        fillMapping();
        fillPreview();
    }
    readSnapshot();
}

// Parses the bytes kept in m_bytes again, so changing the encoding or delimiter does not reread
// the file. An empty path box means that no file has been chosen yet.
void TFormTokuiImport::reparse()
{
    if (m_fileEdit->text().isEmpty() || m_running)
        return;
    m_table = ParseImportFile(m_bytes, ImportEncoding(m_encoding->currentIndex()),
                              ImportDelimiter(m_delimiter->currentIndex()));
    // Another encoding or delimiter can give a different header, so the columns are guessed afresh
    // and manual assignments are dropped. The phone check boxes do not depend on the header, and
    // their current state is carried over.
    m_mapping = GuessImportMapping(m_table.header);
    for (std::size_t t = 0; t < 3; ++t)
        m_mapping.registerTel[t] = m_register[t]->isChecked();
    fillMapping();
    fillPreview();
    replan();
}

void TFormTokuiImport::fillMapping()
{
    // Clearing and filling a combo emits currentIndexChanged. Without this flag, mappingChanged()
    // would overwrite m_mapping from half-filled boxes before the loop had read all of it.
    m_filling = true;
    for (int f = 0; f < kImportFieldCount; ++f) {
        QComboBox* combo = m_fields[std::size_t(f)];
        combo->clear();
        combo->addItem(QStringLiteral("（なし）"));
        for (const std::string& caption : m_table.header)
            combo->addItem(fromCp932(caption));
        // Entry 0 is the "none" choice, so combo indexes are one above column numbers: an unmapped
        // field (-1) selects entry 0 and column 2 selects entry 3. mappingChanged() subtracts the
        // 1 again.
        combo->setCurrentIndex(m_mapping.column[std::size_t(f)] + 1);
    }
    m_filling = false;
}

// Redraws the grid from m_table and m_mapping, with the file's line number in column 0 and file
// column c in grid column c + 1. The fields are indexed by header position, so each record must
// hold at least as many fields as the header.
void TFormTokuiImport::fillPreview()
{
    const int columns = int(m_table.header.size());
    const int rows = std::min<int>(int(m_table.records.size()), kPreviewRows);
    m_preview->clear();
    m_preview->setColumnCount(columns + 1);
    m_preview->setRowCount(rows);
    QStringList captions{QStringLiteral("行")};
    for (int c = 0; c < columns; ++c) {
        QString caption = fromCp932(m_table.header[std::size_t(c)]);
        // Several fields may take the same column; each then adds its own arrow line to that
        // column's caption.
        for (int f = 0; f < kImportFieldCount; ++f)
            if (m_mapping.column[std::size_t(f)] == c)
                caption += QStringLiteral("\n→ ") + ImportFieldCaption(ImportField(f));
        captions << caption;
    }
    m_preview->setHorizontalHeaderLabels(captions);
    for (int r = 0; r < rows; ++r) {
        const ImportRecord& rec = m_table.records[std::size_t(r)];
        m_preview->setItem(r, 0, plainItem(QString::number(rec.line)));
        for (int c = 0; c < columns; ++c) {
            QString text = fromCp932(rec.fields[std::size_t(c)]);
            // Keeps a multi-line field on one grid row: carriage returns are dropped and each line
            // feed becomes a visible return arrow. Only the first 200 characters are shown; the
            // record itself is unchanged.
            text.replace(QLatin1Char('\r'), QString()).replace(QLatin1Char('\n'), QChar(0x21B5));
            m_preview->setItem(r, c + 1, plainItem(text.left(200)));
        }
    }
    m_preview->resizeColumnsToContents();
    for (int c = 1; c <= columns; ++c)
        m_preview->setColumnWidth(c, std::min(m_preview->columnWidth(c), 220));
}

// Rebuilds the mapping from all boxes rather than from the one that changed, then refreshes the
// captions and the plan. The parsed table stays as it is.
void TFormTokuiImport::mappingChanged()
{
    if (m_filling)
        return;
    for (int f = 0; f < kImportFieldCount; ++f)
        m_mapping.column[std::size_t(f)] = m_fields[std::size_t(f)]->currentIndex() - 1;
    for (std::size_t t = 0; t < 3; ++t)
        m_mapping.registerTel[t] = m_register[t]->isChecked();
    fillPreview();
    replan();
}

// Replaces any pending read with a new one. Snapshot and plan are dropped first, which keeps the
// import button disabled until the reply has been planned.
void TFormTokuiImport::readSnapshot()
{
    if (m_snapshotRequest)
        m_database.cancel(m_snapshotRequest);
    m_snapshot.reset();
    m_plan.reset();
    // Shared by the job, which fills it on the worker, and the reply handler, which reads it on
    // the GUI side. The two settings are copied beforehand so that the job does not reach into
    // m_dm.
    auto snapshot = std::make_shared<std::optional<ImportSnapshot>>();
    const int mojiCode = m_dm.settings().MojiCode;
    const std::string kyokuban = m_dm.settings().Kyokuban;
    DbRequest request;
    request.job = [snapshot, mojiCode, kyokuban](db::Connection& c) {
        try {
            *snapshot = ReadImportSnapshot(c, mojiCode, kyokuban);
        } catch (const db::DbError&) {
            throw; // the worker's to report (and to retry on a new connection)
        } catch (const std::exception& e) {
            // Other exceptions are converted too, so that the job's failures leave it as one type,
            // carrying the original message.
            throw db::DbError(e.what(), false);
        }
    };
    m_status->setText(QStringLiteral("登録済みの顧客と照合しています…"));
    updateButtons();
    m_snapshotRequest = m_database.submit(
        DeskDatabase::Lane::Work, std::move(request), this, [this, snapshot](DbReply& reply) {
            // Cleared first, so that a later OpenFile() or the destructor does not cancel a
            // request that has already been answered.
            m_snapshotRequest = 0;
            if (!reply.ok || !*snapshot) {
                m_status->setText(QStringLiteral("データベースと照合できません：") +
                                  fromCp932(reply.error));
                updateButtons();
                emit checked();
                return;
            }
            m_snapshot = std::move(*snapshot);
            replan();
            emit checked();
        });
}

// Computes the plan from the table, mapping, settings and snapshot, all of which must be current.
// With no snapshot there is no plan, but the parser's own problems are still listed, so a
// malformed file shows its faults before the database has answered.
void TFormTokuiImport::replan()
{
    if (!m_snapshot) {
        m_plan.reset();
        showProblems(m_table.problems);
        updateButtons();
        return;
    }
    m_plan = PlanImport(m_table, m_mapping, importSettings(), *m_snapshot);
    showProblems(m_plan->problems);
    if (m_plan->problems.empty())
        m_status->setText(QStringLiteral("%1 件の顧客と %2 件の電話番号を取り込めます。")
                              .arg(m_plan->customers.size())
                              .arg(m_plan->telNoCount));
    else
        m_status->setText(QStringLiteral("問題が %1 件あります。直してから取り込んでください。")
                              .arg(m_plan->problems.size()));
    updateButtons();
}

void TFormTokuiImport::showProblems(const std::vector<ImportProblem>& problems)
{
    // The list is bounded like the preview; the count in the status line is the whole.
    const int rows = std::min<int>(int(problems.size()), 2000);
    m_problems->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        const ImportProblem& p = problems[std::size_t(r)];
        m_problems->setItem(r, 0,
                            plainItem(p.line > 0 ? QString::number(p.line) : QStringLiteral("-")));
        m_problems->setItem(r, 1, plainItem(p.text));
    }
}

// Derives the enabled states from m_running and m_plan alone, so it has to be called after each
// change to either. Import needs a plan with at least one customer and no problems; cancel is the
// only button active during a run.
void TFormTokuiImport::updateButtons()
{
    const bool ready =
        !m_running && m_plan && m_plan->problems.empty() && !m_plan->customers.empty();
    m_import->setEnabled(ready);
    m_cancel->setEnabled(m_running);
    m_close->setEnabled(!m_running);
    m_encoding->setEnabled(!m_running);
    m_delimiter->setEnabled(!m_running);
    for (QComboBox* c : m_fields)
        c->setEnabled(!m_running);
    for (QCheckBox* c : m_register)
        c->setEnabled(!m_running);
}

void TFormTokuiImport::ImportClick()
{
    // Repeats the conditions of updateButtons(), because this method is public and can be called
    // without going through the button.
    if (m_running || !m_plan || !m_plan->problems.empty() || m_plan->customers.empty())
        return;
    if (!m_dm.ui().confirm(QStringLiteral("確認"),
                           QStringLiteral("%1 件の顧客を取り込みます。よろしいですか？")
                               .arg(m_plan->customers.size()),
                           UiSeam::Icon::Question, true))
        return;
    auto progress = std::make_shared<ImportProgress>();
    progress->total = int(m_plan->customers.size());
    auto result = std::make_shared<ImportResult>();
    // The job owns copies: the window may close while it runs.
    DbRequest request;
    // The allocator factory is called here, while the captures are built on the calling thread, so
    // each import gets its own allocator and the worker receives only the finished one.
    request.job = [progress, result, table = m_table, mapping = m_mapping,
                   settings = importSettings(), allocate = m_allocator()](db::Connection& c) {
        *result = RunImport(c, table, mapping, settings, allocate, *progress);
    };
    m_runProgress = progress;
    m_running = true;
    m_progress->setRange(0, progress->total);
    m_progress->setValue(0);
    m_progressTimer->start();
    m_status->setText(QStringLiteral("取り込んでいます…"));
    updateButtons();
    m_database.submit(
        DeskDatabase::Lane::Work, std::move(request), this, [this, result](DbReply& reply) {
            // Reset before updateButtons() at the end, which would otherwise leave the inputs
            // locked. Releasing m_runProgress also marks that there is nothing left to cancel.
            m_running = false;
            m_progressTimer->stop();
            m_runProgress.reset();
            // A reply that is not ok means the job itself failed, so result->outcome is read only
            // in the other branch.
            if (!reply.ok) {
                m_status->setText(QStringLiteral("取り込めませんでした：") +
                                  fromCp932(reply.error));
            } else {
                switch (result->outcome) {
                case ImportResult::Outcome::Imported:
                    m_imported = result->customers;
                    m_progress->setValue(m_progress->maximum());
                    m_status->setText(
                        QStringLiteral("%1 件の顧客と %2 件の電話番号を取り込みました。")
                            .arg(result->customers)
                            .arg(result->telNos));
                    m_plan.reset(); // the same lines now are in the database
                    break;
                // The plan is kept here and after Failed, so updateButtons() enables the import
                // again and the user can retry without reopening the file.
                case ImportResult::Outcome::Cancelled:
                    m_progress->setValue(0);
                    m_status->setText(QStringLiteral("中止しました。何も取り込んでいません。"));
                    break;
                case ImportResult::Outcome::Problems:
                    m_progress->setValue(0);
                    // Storing the new problems in the plan is what disables the import button;
                    // showing them in the list alone would leave it enabled.
                    m_plan->problems = result->problems;
                    showProblems(result->problems);
                    m_status->setText(QStringLiteral("データベースが変わっています。問題が %1 "
                                                     "件あります。何も取り込んでいません。")
                                          .arg(result->problems.size()));
                    break;
                case ImportResult::Outcome::Failed:
                    m_progress->setValue(0);
                    m_status->setText(
                        QStringLiteral("取り込めませんでした（何も取り込んでいません）：") +
                        fromCp932(result->error));
                    break;
                }
            }
            updateButtons();
            emit importEnded();
        });
}

// Only raises the flag shared with the job. The window stays in its running state until the reply
// arrives, and the outcome reported there replaces this status text.
void TFormTokuiImport::CancelClick()
{
    if (m_runProgress)
        m_runProgress->cancel = true;
    m_status->setText(QStringLiteral("中止しています…"));
}

void TFormTokuiImport::closeEvent(QCloseEvent* event)
{
    if (m_running) {
        m_status->setText(QStringLiteral("取込中です。中止してから閉じてください。"));
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Esc and the close button arrive here without a close event, so the check made in closeEvent() is
// needed here too.
void TFormTokuiImport::reject()
{
    if (m_running) {
        m_status->setText(QStringLiteral("取込中です。中止してから閉じてください。"));
        return;
    }
    QDialog::reject();
}

} // namespace telvane
