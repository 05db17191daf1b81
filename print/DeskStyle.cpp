/*
 * Builds the window fonts, places windows and sets up grids. Each font carries its own substitute
 * list, and InstallFontSubstitutions registers the same lists with Qt for fonts that are asked for
 * by family name alone, so both ways end at the same faces.
 */
#include "DeskStyle.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QStringList>
#include <QTableView>
#include <QWidget>

namespace telvane {
namespace {

QFont japaneseFont(const QString& family, const QStringList& substitutes, int pixelSize, bool bold)
{
    // Qt tries the families in order, so the substitutes matter only where the wanted family is
    // missing.
    QFont f;
    f.setFamilies(QStringList{family} + substitutes);
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

// IPA P Gothic / IPA Gothic (fonts-ipafont-gothic) have the metrics of the MS Gothic
// family the windows were laid out in; Noto Sans CJK is much taller and only keeps
// Japanese readable where the IPA fonts are missing.
const QStringList& pGothicSubstitutes()
{
    static const QStringList list{QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック"),
                                  QStringLiteral("Noto Sans CJK JP")};
    return list;
}

const QStringList& gothicSubstitutes()
{
    static const QStringList list{QStringLiteral("IPAGothic"), QStringLiteral("IPAゴシック"),
                                  QStringLiteral("Noto Sans Mono CJK JP"),
                                  QStringLiteral("Noto Sans CJK JP")};
    return list;
}

} // namespace

void InstallFontSubstitutions()
{
    QFont::insertSubstitutions(QString::fromUtf8(kPGothicFamily), pGothicSubstitutes());
    QFont::insertSubstitutions(QString::fromUtf8(kGothicFamily), gothicSubstitutes());
}

QFont PGothicFont(int pixelSize, bool bold)
{
    return japaneseFont(QString::fromUtf8(kPGothicFamily), pGothicSubstitutes(), pixelSize, bold);
}

QFont GothicFont(int pixelSize, bool bold)
{
    QFont f = japaneseFont(QString::fromUtf8(kGothicFamily), gothicSubstitutes(), pixelSize, bold);
    // If none of the listed families is installed, the hint steers Qt towards a fixed-pitch font.
    f.setStyleHint(QFont::Monospace);
    return f;
}

void CentreOnScreen(QWidget& window)
{
    // For a free area of 1920 x 1040 at 0,0 and a window of 800 x 600, the centres are (959,519)
    // and (399,299), so the window moves to (560,220).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
}

void SetUpGrid(QTableView* grid, int rowHeight)
{
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A style may have a larger minimum row height of its own, so the minimum is set along with
    // the default.
    grid->verticalHeader()->setMinimumSectionSize(rowHeight);
    grid->verticalHeader()->setDefaultSectionSize(rowHeight);
    // Rows are selected whole, which touches every column; with highlighting on, all captions
    // would light up together.
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid->setWordWrap(false);
}

} // namespace telvane
