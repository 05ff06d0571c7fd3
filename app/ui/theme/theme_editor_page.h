#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "app/base/app_theme_definition.h"

class QLineEdit;
class QPushButton;
class QBoxLayout;
class QVBoxLayout;

namespace pyxol {

class ThemePreview;
class ThemedLabel;

// "Редактор темы": edits a copy of a theme (its name, nine colours and logo colour) with a live
// miniature, the theme checks shown where they fail, import and export as theme JSON by file
// and clipboard, and returns the draft to be saved. The page's own chrome stays in the current
// theme; only the swatches and the preview show the draft.
class ThemeEditorPage : public QWidget {
    Q_OBJECT
public:
    // Larger theme files are refused before their content is read.
    static constexpr qint64 maxThemeFileBytes = 8192;

    explicit ThemeEditorPage(const AppThemeDefinition& theme, QWidget* parent = nullptr);

    const AppThemeDefinition& draft() const { return _draft; }
    // Called once, with the theme to save or none for "Отмена".
    std::function<void(std::optional<AppThemeDefinition>)> onFinished;

    // What the buttons do after their file or clipboard step; each answers the user-facing
    // failure (a Russian source text) or none, and shows it as a transient message.
    std::optional<QString> importText(const QByteArray& utf8);
    std::optional<QString> importFile(const QString& path);
    std::optional<QString> exportFile(const QString& path);
    // The draft's theme JSON indented by two spaces.
    QByteArray exportJson() const;

    void setRoleColor(ThemeRole role, Argb color);
    void setLogoColor(std::optional<Argb> color);
    void setName(const QString& name);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    void arrange();
    void refresh();
    void finish(std::optional<AppThemeDefinition> result);
    QWidget* colorSection(const QString& caption, std::initializer_list<ThemeRole> roles);
    QWidget* logoSection();
    QWidget* previewBlock();
    QWidget* transferBlock();
    QWidget* saveBlock();
    void failed(const QString& message);

    AppThemeDefinition _draft;
    bool _finished = false;
    bool _wide = false;
    QLineEdit* _name = nullptr;
    ThemePreview* _preview = nullptr;
    ThemedLabel* _previewName = nullptr;
    ThemedLabel* _problem = nullptr;
    QWidget* _problemBox = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _saveAnyway = nullptr;
    QPushButton* _export = nullptr;
    QPushButton* _logoButton = nullptr;
    QWidget* _logoSwitch = nullptr;
    QWidget* _editing = nullptr;
    QWidget* _preview_block = nullptr;
    QWidget* _transfer = nullptr;
    QWidget* _saving = nullptr;
    QBoxLayout* _columns = nullptr;
    QVBoxLayout* _left = nullptr;
    QVBoxLayout* _right = nullptr;
    std::vector<std::function<void()>> _refreshers;
};

}  // namespace pyxol
