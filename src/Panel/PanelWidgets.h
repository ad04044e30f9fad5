#pragma once

// The building blocks of the panel's content: buttons drawn as their label (no bezel) with
// the pointing-hand cursor over them, the glowing status dot, the small spinner, texts and
// fixed gaps. Sizes are in points, which are the widgets' logical pixels.
// Threading: main thread.

#include "Panel/PanelSymbols.h"
#include "Support/Clock.h"

#include <QAbstractButton>
#include <QFont>
#include <QLabel>
#include <optional>

namespace mirelo {

// The system font at `pointSize` and `weight`.
QFont panelFont(double pointSize, QFont::Weight weight = QFont::Normal);

// A text in the given font and colour; `wraps` texts take as many lines as they need.
QLabel* makePanelLabel(const QString& text, double pointSize, QFont::Weight weight, const QColor& color,
                       bool wraps = false, QWidget* parent = nullptr);
void setPanelLabelColor(QLabel* label, const QColor& color);

// A gap of a fixed height.
QWidget* makeFixedGap(int height, QWidget* parent = nullptr);
// A divider line in the palette's border colour.
QWidget* makePanelDivider(QWidget* parent = nullptr);

struct PanelButtonLook {
    enum class Shape { none, roundedRect, capsule, circle };

    QString text;
    QFont font = panelFont(12);
    QColor textColor = Qt::white;
    std::optional<PanelSymbol> symbol;
    double symbolSize = 11;
    double symbolWeight = 1.0;
    QColor symbolColor = Qt::white;
    // Between the symbol and the text.
    double spacing = 2;
    // The symbol after the text instead of before it.
    bool symbolTrailing = false;
    double horizontalPadding = 0;
    double verticalPadding = 0;
    // Takes the full width offered and centres the label in it.
    bool fillsWidth = false;
    // A fixed size overrides the label's size.
    std::optional<QSizeF> fixedSize;
    Shape shape = Shape::none;
    double cornerRadius = 0;
    QColor fill = Qt::transparent;
    QColor stroke = Qt::transparent;
    double strokeWidth = 0;
};

// A push button drawn exactly as its look says.
class PanelButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PanelButton(PanelButtonLook look, QWidget* parent = nullptr);

    const PanelButtonLook& look() const { return m_look; }
    void setLook(PanelButtonLook look);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF contentSize() const;

    PanelButtonLook m_look;
};

// A filled circle with a soft glow of its own colour.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

// A symbol image alone, `pointSize` across, centred in a slot of `slotWidth`.
class PanelSymbolView : public QWidget {
    Q_OBJECT
public:
    PanelSymbolView(PanelSymbol symbol, double pointSize, double slotWidth, QWidget* parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PanelSymbol m_symbol;
    double m_pointSize;
    QColor m_color;
};

// A small indeterminate progress indicator; turns on the clock while shown.
class PanelSpinner : public QWidget {
    Q_OBJECT
public:
    explicit PanelSpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TimerHandle m_timer;
    int m_step = 0;
};

} // namespace mirelo
