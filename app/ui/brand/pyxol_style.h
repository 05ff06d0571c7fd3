#pragma once

#include <QProxyStyle>

class QAbstractButton;

namespace pyxol {

// The look of the product's buttons, set on a button with PyxolStyle::setKind.
enum class ButtonKind { filled, outlined, text, icon };

// The UI theme as a widget style: rounded cards, fields and dialogs, filled / outlined / text
// buttons with their minimum sizes, hand pointers on enabled buttons, thin scroll bars, all in
// the colours of the palette attached to each widget's place (PyxolThemeScope). Widgets never
// carry style sheets; they set a kind and let the style draw.
class PyxolStyle : public QProxyStyle {
    Q_OBJECT
public:
    PyxolStyle();

    static void setKind(QAbstractButton* button, ButtonKind kind);
    static ButtonKind kind(const QWidget* button);

    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    void polish(QPalette& palette) override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget = nullptr) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace pyxol
