#pragma once

#include <QAbstractButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;

namespace pyxol {

// A row of segments of which one is chosen; each segment carries a value.
class ChoiceSegments : public QWidget {
    Q_OBJECT
public:
    // Labels are shown as given (already translated).
    ChoiceSegments(const QStringList& labels, const QStringList& values, QWidget* parent = nullptr);
    QString value() const;
    void setValue(const QString& value);
    QAbstractButton* segment(const QString& value) const;

Q_SIGNALS:
    void valueChanged(const QString& value);

private:
    QStringList _values;
    std::vector<QAbstractButton*> _buttons;
};

}  // namespace pyxol
