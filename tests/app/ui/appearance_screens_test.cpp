// The theme screens: the editor's import and export, its checks and the "use anyway" path into
// the controller, the colour picker's field and sliders, the offer dialog's selection, and the
// application root following the stored theme across a restart (splash and page gradient).

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/application_bootstrap.h"
#include "app/ui/pyxol_application.h"
#include "app/ui/startup_screens.h"
#include "app/ui/theme/appearance_page.h"
#include "app/ui/theme/color_picker_dialog.h"
#include "app/ui/theme/theme_editor_page.h"
#include "app/ui/theme/theme_offer_dialogs.h"
#include "app/ui/theme/theme_preview.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Drives the theme widgets as a user would and checks that what they show agrees with the theme
// they hold. The fixture hangs a language controller and an appearance controller on one shown
// root widget, and pages, editors and dialogs are created under that root so that they find both.
// The editor and dialog tests work on drafts and selections in memory. The last test builds the
// whole application twice over one data folder, so a theme applied in the first run has to come
// back from storage in the second.
const AppThemeDefinition& preset(std::size_t i) {
    return AppThemeDefinition::presets()[i];
}

// The colours are those of the second preset, but the id begins with "user-", so the theme counts
// as the user's own and not as built in.
AppThemeDefinition ocean() {
    return AppThemeDefinition(QStringLiteral("user-ocean"), QStringLiteral("Ocean"),
                              preset(1).colors());
}

// A missing message and a message without a label both give an empty text, so comparing with an
// expected error fails in either case instead of crashing.
QString transientText(QWidget* window) {
    auto* message = window->findChild<QWidget*>(QStringLiteral("transientMessage"));
    if (!message)
        return {};
    auto* label = message->findChild<QLabel*>();
    return label ? label->text() : QString();
}

class AppearanceScreensTest : public ::testing::Test {
protected:
    // The scopes are attached before any page is created. Russian is selected because the expected
    // texts below are Russian.
    void SetUp() override {
        root.resize(1280, 820);
        AppLanguageScope::attach(&root, &language);
        AppAppearanceScope::attach(&root, &appearance);
        language.select("ru");
        root.show();
    }
    // Dialogs are windows of their own even with a parent, so they appear in the application's
    // list. That list is returned by value, and deleting widgets does not disturb the loop.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != &root && qobject_cast<QDialog*>(w))
                delete w;
        }
    }

    // Opening for writing empties an existing file, so one name can be reused for each case. The
    // file closes on return, before the editor reads it.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = temp.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QWidget root;
    AppLanguageController language;
    AppearanceController appearance;
    QTemporaryDir temp;
};

TEST_F(AppearanceScreensTest, EditorImportsOnlyValidThemeFiles) {
    QByteArray badColor = QByteArray::fromStdString(ocean().toJsonText(2));
    // This depends on the second preset containing #12263B. If that colour changed, the
    // replacement would do nothing, the file would stay valid and the case would fail.
    badColor.replace("#12263B", "#12263");
    QByteArray oversized = QByteArray::fromStdString(ocean().toJsonText(2));
    // Spaces after the closing brace are valid JSON, so the size alone can be the reason for the
    // refusal: 8,193 is one byte over 8 KB.
    oversized.append(QByteArray(8193 - oversized.size(), ' '));
    AppThemeDefinition::Changes sakuraName;
    sakuraName.name = QStringLiteral("Моя сакура");
    // Just the name changes, so the exported text still carries the built-in id.
    const QByteArray sakura =
        QByteArray::fromStdString(preset(3).copyWith(sakuraName).toJsonText());
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* error;  // shown in Russian; none: imported
    };
    const Case cases[] = {
        {"a five-digit colour", badColor, "Используйте цвета #RRGGBB"},
        {"8,193 bytes", oversized, "Тема больше 8 КБ"},
        {"not JSON", "{\"schema\": 1,", "Не удалось прочитать или записать JSON темы"},
        {"an extra key", R"({"schema":1,"id":"x","name":"x","colors":{},"version":2})",
         "Неверный формат темы"},
        {"a built-in id", sakura, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThemeEditorPage editor(preset(0), &root);
        const AppThemeDefinition before = editor.draft();
        const auto error = editor.importFile(writeFile("theme.json", c.bytes));
        if (c.error) {
            EXPECT_EQ(error, std::optional<QString>(QString::fromUtf8(c.error)));
            // The same instance, not merely equal content: a failed import must leave the draft
            // untouched.
            EXPECT_TRUE(editor.draft().isSameInstance(before));
            EXPECT_EQ(transientText(&root), QString::fromUtf8(c.error));
        } else {
            EXPECT_FALSE(error);
            // A copy of a built-in theme comes in under a user id, so it can be saved.
            EXPECT_TRUE(editor.draft().id().startsWith("user-"));
            EXPECT_EQ(editor.draft().name(), "Моя сакура");
            EXPECT_EQ(editor.findChild<QLineEdit*>("themeName")->text(), "Моя сакура");
            EXPECT_EQ(editor.draft().colors(), preset(3).colors());
        }
    }
}

TEST_F(AppearanceScreensTest, LowContrastDraftIsSavedOnlyWithConsentAndAppliedWithoutAsking) {
    AppearancePage page(&appearance, nullptr, &root);
    // The editor opens on a user copy of the first preset, which starts out valid, so it can be
    // saved without consent.
    ThemeEditorPage* editor = page.openEditor(AppearancePage::userCopy(preset(0), "Моя тема"));
    auto* save = editor->findChild<QPushButton*>("saveTheme");
    auto* anyway = editor->findChild<QPushButton*>("saveThemeAnyway");
    auto* exportButton = editor->findChild<QPushButton*>("exportJson");
    EXPECT_TRUE(save->isEnabled());
    // isHidden asks whether the button itself was hidden; isVisible would also depend on every
    // ancestor being shown.
    EXPECT_TRUE(anyway->isHidden());

    // A valid draft exports as two-space JSON that reads back to the same theme.
    const QString path = temp.path() + "/pyxol-theme-x.json";
    // An empty result means there was no error.
    EXPECT_FALSE(editor->exportFile(path));
    const std::string exported = test::readFile(path);
    EXPECT_EQ(exported, editor->draft().toJsonText(2));
    EXPECT_TRUE(AppThemeDefinition::tryDecode(exported).theme->hasSameContent(editor->draft()));

    // Text in the background's own colour gives a contrast of 1 to 1, the lowest there is, so this
    // fault does not depend on the exact threshold.
    editor->setRoleColor(ThemeRole::text, editor->draft().color(ThemeRole::background));
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_FALSE(anyway->isHidden());
    auto* problem = editor->findChild<QWidget*>("themeProblem");
    ASSERT_FALSE(problem->isHidden());
    EXPECT_EQ(problem->findChild<QLabel*>()->text(),
              QString::fromUtf8(themeMessages::textContrast));
    // A name of spaces is a different fault: consent would not help.
    editor->setName("   ");
    EXPECT_TRUE(anyway->isHidden());
    // With a proper name the contrast is the one fault left, and the consent button returns.
    editor->setName("Тёмная ночь");
    EXPECT_FALSE(anyway->isHidden());

    anyway->click();
    EXPECT_EQ(appearance.active().name(), "Тёмная ночь");
    // The consent is stored in the theme itself, so the controller can apply it later without
    // asking again.
    EXPECT_TRUE(appearance.active().allowLowContrast());
    ASSERT_EQ(appearance.custom().size(), 1u);
    EXPECT_FALSE(appearance.sourceId());
    // A question opened through the event loop would need a moment to appear; without this wait
    // the next check could pass too early.
    test::spinFor(50ms);
    EXPECT_FALSE(QApplication::activeModalWidget());
}

TEST_F(AppearanceScreensTest, ColorPickerAcceptsSixHexDigitsAndFollowsSliders) {
    // The colour is alpha, red, green, blue. The field shows the last three, so 0xFF00D9FF reads
    // #00D9FF.
    ColorPickerDialog picker(&root, 0xFF00D9FFu);
    QLineEdit* field = picker.hexField();
    EXPECT_EQ(field->text(), "#00D9FF");
    auto* hint = picker.findChild<QWidget*>("hexHint");
    struct Case {
        const char* typed;
        bool valid;
        Argb color;  // when valid
    };
    // The refused texts are one too short, one without the hash and one with a letter outside a to
    // f. The valid one comes last because the slider checks below continue from its colour.
    const Case cases[] = {{"#12ab", false, 0},
                          {"12ab34", false, 0},
                          {"#12ab3g", false, 0},
                          {"#a1b2c3", true, 0xFFA1B2C3u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        field->clear();
        // The text arrives key by key, so the picker passes through incomplete values before the
        // final one is checked.
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        EXPECT_EQ(picker.valid(), c.valid);
        EXPECT_EQ(picker.applyButton()->isEnabled(), c.valid);
        EXPECT_EQ(hint->isHidden(), c.valid);
        if (c.valid) {
            EXPECT_EQ(picker.color(), c.color);
        }
    }
    EXPECT_EQ(field->text(), "#a1b2c3");
    // Typed text keeps its lower case until a slider moves, which rewrites the field in upper
    // case. Channel 0 is red: A1 becomes 10 and the other two stay. Channel 2 is blue: C3 becomes
    // FF.
    picker.channel(0)->setValue(0x10);
    EXPECT_EQ(picker.color(), 0xFF10B2C3u);
    EXPECT_EQ(field->text(), "#10B2C3");
    picker.channel(2)->setValue(255);
    EXPECT_EQ(field->text(), "#10B2FF");
}

TEST_F(AppearanceScreensTest, OfferDialogSelection) {
    AppThemeDefinition::Changes renamed;
    renamed.id = QStringLiteral("reef");
    renamed.name = QStringLiteral("Reef");
    const std::vector<SubscriptionThemeOffer> offers = {
        SubscriptionThemeOffer("subscription-a", "North", ocean()),
        SubscriptionThemeOffer("subscription-b", "South", ocean().copyWith(renamed))};
    {
        // With two offers and neither applied there is no default, and the apply button waits for
        // a choice.
        SubscriptionThemesDialog dialog(&root, offers, preset(0), std::nullopt);
        EXPECT_EQ(dialog.windowTitle(), "Какую тему подписки включить?");
        EXPECT_FALSE(dialog.selected());
        EXPECT_FALSE(dialog.applyButton()->isEnabled());
        dialog.cards()[1]->click();
        EXPECT_EQ(dialog.selected(), std::optional<std::size_t>(1));
        EXPECT_TRUE(dialog.applyButton()->isEnabled());
        EXPECT_FALSE(dialog.cards()[0]->isSelected());
        EXPECT_TRUE(dialog.cards()[1]->isSelected());
    }
    {
        // The applied offer is selected at once (the same theme from another source is not it).
        SubscriptionThemesDialog dialog(&root, offers, offers[1].theme(), "subscription-b");
        EXPECT_EQ(dialog.selected(), std::optional<std::size_t>(1));
    }
    {
        // A single offer is selected from the start and has its own title.
        SubscriptionThemesDialog dialog(&root, {offers[0]}, preset(0), std::nullopt);
        EXPECT_EQ(dialog.windowTitle(), "Подписка предлагает тему");
        EXPECT_EQ(dialog.selected(), std::optional<std::size_t>(0));
        EXPECT_TRUE(dialog.applyButton()->isEnabled());
    }
}

// The real application root over a throw-away data folder with a key file.
TEST(ApplicationRootTheme, StoredThemeSurvivesARestartAndReachesTheSplash) {
    QTemporaryDir data;
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    const QByteArray oldKey = qgetenv("PYXOL_VAULT_KEY_FILE");
    // Both variables are set before the first application is built, so its vault and settings go
    // to the temporary folder. Their former values are read first and written back at the end.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const QString keyFile = data.path() + "/vault.key";
    {
        QFile key(keyFile);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    qputenv("PYXOL_VAULT_KEY_FILE", keyFile.toUtf8());
    // An opened vault is not enough: a theme applied before the controller is bound does not last,
    // as the second run below shows, so both conditions are awaited.
    auto opened = [](PyxolApplication& app) {
        return test::waitUntil(
            [&] {
                return app.bootstrap()->stage() == ApplicationBootstrap::Stage::opened &&
                       app.appearance()->isBound();
            },
            20s);
    };
    {
        PyxolApplication app(nullptr);
        app.resize(1280, 800);
        app.show();
        ASSERT_TRUE(opened(app));
        EXPECT_EQ(app.uiTheme().palette().theme().id(), "pyxol-dark");
        // The theme is stored by the time the block ends. Leaving the block destroys the
        // application, and the next one starts from what is on disk.
        app.appearance()->apply(preset(3));
        EXPECT_EQ(app.uiTheme().palette().theme().id(), "sakura");
    }
    {
        PyxolApplication app(nullptr);
        app.resize(1280, 800);
        app.show();
        // Until the home screen binds the controller after its first frame, the dark preset
        // shows; a theme change reaches a splash placed in the root (the vault here opens
        // before one could be seen).
        EXPECT_EQ(app.uiTheme().palette().theme().id(), "pyxol-dark");
        auto* splash = new SplashScreen(&app);
        // The controller is not bound yet, so this change shows at once but gives way to the
        // stored theme after binding.
        app.appearance()->apply(preset(1));
        EXPECT_EQ(PyxolThemeScope::palette(splash).background(),
                  preset(1).color(ThemeRole::background));
        EXPECT_EQ(splash->palette().color(QPalette::Highlight),
                  QColor::fromRgba(preset(1).color(ThemeRole::primary)));
        // Once bound, the stored theme is back, and the page gradient is painted in it.
        ASSERT_TRUE(opened(app));
        // The result is not checked here because the next line reports the id that was actually
        // found.
        test::waitUntil([&] { return app.uiTheme().palette().theme().id() == "sakura"; }, 5s);
        EXPECT_EQ(app.uiTheme().palette().theme().id(), "sakura");
        QImage picture(app.size(), QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        // Drawing just the window background leaves out the child widgets, which would otherwise
        // cover the gradient. The pixel is taken near the top right corner, where the gradient has
        // the theme's background colour.
        app.render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        EXPECT_EQ(QColor(picture.pixel(app.width() - 2, 1)).rgb(),
                  QColor::fromRgba(preset(3).color(ThemeRole::background)).rgb());
    }
    qputenv("XDG_DATA_HOME", oldData);
    qputenv("PYXOL_VAULT_KEY_FILE", oldKey);
}

}  // namespace
}  // namespace pyxol
