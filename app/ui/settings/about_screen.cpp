/*
 * Fills three information pages: the application's own card with its rows, the privacy text and
 * the licence list. The constructors just store what build() needs; the KornvelPage base calls
 * build() at the first show and again after a language change. A build() therefore adds fresh
 * widgets to body() and must leave the stored members usable for the next run. The first page
 * opens the other two through openKornvelPage(), handing the version on to the licence page.
 */
#include "app/ui/settings/about_screen.h"

#include <QBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_wordmark_widget.h"

namespace pyxol {

namespace {

// A shield in the primary colour, 56 px.
class ShieldMark : public QWidget {
public:
    explicit ShieldMark(QWidget* parent) : QWidget(parent) { setFixedSize(56, 56); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintIcon(painter, PyxolIcon::verifiedShield, QRectF(rect()),
                  PyxolThemeScope::palette(this).primary(), 1.6);
    }
};

// Muted paragraphs with a line height of 1.6.
QLabel* paragraphs(const QStringList& texts, QWidget* parent) {
    // The texts are escaped before they are wrapped, so characters such as "<" appear as written:
    // "a < b" becomes "a &lt; b" inside its paragraph. Just the tags added here act as markup.
    QStringList blocks;
    for (const QString& text : texts)
        blocks << QStringLiteral("<p style=\"line-height:160%;\">") + text.toHtmlEscaped() +
                      QStringLiteral("</p>");
    auto* label = new ThemedLabel(QString(), 14, QFont::Normal, Ink::muted, parent);
    // Set before the text, so the label takes it as HTML and does not have to guess the format.
    label->setTextFormat(Qt::RichText);
    label->setText(blocks.join(QString()));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// The title is passed in its Russian source form; the base class keeps it and translates it for
// display. The version and the actions wait here until build() runs.
PyxolAboutScreen::PyxolAboutScreen(QString version, Actions actions, QWidget* parent)
    : KornvelPage(QStringLiteral("О приложении"), true, parent),
      _version(std::move(version)),
      _actions(std::move(actions)) {
    setObjectName(QStringLiteral("aboutScreen"));
}

// Can run more than once, so the actions are copied out of _actions and not moved.
void PyxolAboutScreen::build() {
    auto* brand = new KornvelCard(this);
    brand->setObjectName(QStringLiteral("aboutBrand"));
    QVBoxLayout* column = brand->column();
    column->setSpacing(10);
    column->setContentsMargins(16, 20, 16, 20);
    column->addWidget(new ShieldMark(brand), 0, Qt::AlignHCenter);
    auto* wordmark = new PyxolWordmarkWidget(PyxolThemeScope::palette(this), brand);
    wordmark->setFixedSize(150, 40);
    column->addWidget(wordmark, 0, Qt::AlignHCenter);
    // A version of "1.2.0" is shown as "v1.2.0"; the prefix is added here, so the caller passes
    // the bare number.
    auto* version =
        new ThemedLabel(QStringLiteral("v") + _version, 15, QFont::DemiBold, Ink::primary, brand);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setAlignment(Qt::AlignCenter);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version);
    auto* tagline = new ThemedLabel(pyxol::tr(this, QStringLiteral("Ваши подписки. Ваши правила.")),
                                    14, QFont::Normal, Ink::muted, brand);
    tagline->setAlignment(Qt::AlignCenter);
    tagline->setWordWrap(true);
    column->addWidget(tagline);
    body()->addWidget(brand);

    // The page body has no side margins. A KornvelCard brings its own 16 px, while the section
    // gets the same inset from this holder.
    auto* holder = new QWidget(this);
    auto* margins = new QVBoxLayout(holder);
    margins->setContentsMargins(16, 14, 16, 6);
    auto* section = new SettingsSection(pyxol::tr(this, QStringLiteral("ПРИЛОЖЕНИЕ")), holder);
    section->setObjectName(QStringLiteral("aboutSection"));
    // Takes the untranslated title and translates it here. The action is a copy owned by the
    // lambda call and is moved into the row; an empty one is not set at all, which leaves the row
    // without an action.
    auto row = [&](const QString& name, PyxolIcon icon, const QString& title,
                   std::function<void()> action) {
        auto* r = new SettingsRow(icon, pyxol::tr(this, title), {}, section);
        r->setObjectName(name);
        if (action)
            r->setAction(std::move(action));
        section->addRow(r);
    };
    row(QStringLiteral("aboutUpdates"), PyxolIcon::arrowDown, QStringLiteral("Обновления"),
        _actions.updates);
    row(QStringLiteral("aboutTour"), PyxolIcon::info, QStringLiteral("Как пользоваться"),
        _actions.tour);
    QWidget* page = this;
    // Copied into the handler, so the licence page gets its version without reading this page's
    // members at the click.
    const QString appVersion = _version;
    // A new page without a parent is made for each click; openKornvelPage() then puts it into the
    // shell or over the window.
    row(QStringLiteral("aboutPrivacy"), PyxolIcon::verifiedShield,
        QStringLiteral("Конфиденциальность"),
        [page] { openKornvelPage(page, new PyxolPrivacyScreen()); });
    row(QStringLiteral("aboutLicenses"), PyxolIcon::document, QStringLiteral("Лицензии"),
        [page, appVersion] { openKornvelPage(page, new PyxolLicensesScreen(appVersion)); });
    margins->addWidget(section);
    body()->addWidget(holder);

    auto* engine = new KornvelCard(this);
    engine->setObjectName(QStringLiteral("aboutEngine"));
    // The placeholder {0} takes xrayVersion, so the first line reads "Xray v26.3.27 · MPL-2.0".
    // The version stays outside the translated text, and a new release needs no new translation.
    auto* text = new ThemedLabel(
        pyxol::tr(this,
                  QStringLiteral("Xray {0} · MPL-2.0\nНативные сборки включают лицензии и "
                                 "сведения об исходниках зависимостей."),
                  {xrayVersion}),
        13, QFont::Normal, Ink::muted, engine);
    text->setWordWrap(true);
    engine->column()->addWidget(text);
    body()->addWidget(engine);
}

PyxolPrivacyScreen::PyxolPrivacyScreen(QWidget* parent)
    : KornvelPage(QStringLiteral("Конфиденциальность"), true, parent) {
    setObjectName(QStringLiteral("privacyScreen"));
}

// One card with a heading and two labels of paragraphs. The texts are translated one by one before
// paragraphs() escapes them, so a translation cannot bring in markup either.
void PyxolPrivacyScreen::build() {
    auto* card = new KornvelCard(this);
    card->setObjectName(QStringLiteral("privacyCard"));
    card->column()->setSpacing(12);
    auto* heading =
        new ThemedLabel(pyxol::tr(this, QStringLiteral("Данные остаются под вашим контролем")), 20,
                        QFont::Bold, Ink::text, card);
    heading->setWordWrap(true);
    card->column()->addWidget(heading);
    card->column()->addWidget(paragraphs(
        {pyxol::tr(this,
                   QStringLiteral("При загрузке подписки провайдер получает HWID — хеш "
                                  "идентификатора устройства для привязки подписки. Кнопки в "
                                  "карточке открывают ссылки провайдера по вашему нажатию."))},
        card));
    // Gives three paragraphs from four translated texts: the second and third texts are joined by
    // a space into one paragraph, while each keeps its own translation entry.
    card->column()->addWidget(paragraphs(
        {pyxol::tr(this, QStringLiteral("Ссылки подписок и конфигурации хранятся локально в "
                                        "зашифрованном хранилище. Подписка загружается "
                                        "непосредственно у её провайдера.")),
         pyxol::tr(this, QStringLiteral("Логотипы провайдеров и файлы правил маршрутизации "
                                        "загружаются с адресов, которые указал провайдер.")) +
             QLatin1Char(' ') +
             pyxol::tr(this, QStringLiteral("Проверка пинга создаёт TCP-соединения с серверами.")),
         pyxol::tr(this, QStringLiteral("Диагностика содержит очищенные коды событий. Перед "
                                        "экспортом её можно просмотреть; отправка провайдеру "
                                        "требует отдельного согласия."))},
        card));
    body()->addWidget(card);
}

// The list is built at the first call and lives until the program ends, so the returned reference
// stays valid. The entries point at string literals and own nothing. Names and licence identifiers
// are shown as they are, without translation.
const std::vector<PyxolLicensesScreen::Part>& PyxolLicensesScreen::parts() {
    static const std::vector<Part> list = {
        {"Xray-core", "MPL-2.0"},           {"sing-box", "GPL-3.0-or-later"},
        {"Qt 6", "LGPL-3.0-only"},          {"QCoro", "MIT"},
        {"nlohmann/json", "MIT"},           {"libcurl", "curl"},
        {"OpenSSL 3", "Apache-2.0"},        {"zlib", "Zlib"},
        {"ZXing-C++", "Apache-2.0"},        {"QtKeychain", "BSD-3-Clause"},
        {"DejaVu fonts", "Bitstream-Vera"},
    };
    return list;
}

PyxolLicensesScreen::PyxolLicensesScreen(QString version, QWidget* parent)
    : KornvelPage(QStringLiteral("Лицензии"), true, parent), _version(std::move(version)) {
    setObjectName(QStringLiteral("licensesScreen"));
}

// Shows the version without the "v" of the first page: "1.2.0" gives "pyxol 1.2.0".
void PyxolLicensesScreen::build() {
    auto* head = new KornvelCard(this);
    auto* name =
        new ThemedLabel(QStringLiteral("pyxol ") + _version, 16, QFont::DemiBold, Ink::text, head);
    head->column()->addWidget(name);
    auto* note = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Составные части приложения и их лицензии.")), 13,
        QFont::Normal, Ink::muted, head);
    note->setWordWrap(true);
    head->column()->addWidget(note);
    body()->addWidget(head);
    auto* list = new KornvelCard(this);
    list->setObjectName(QStringLiteral("licenseList"));
    list->column()->setSpacing(10);
    // The name has stretch 1 and takes the free width, which pushes the licence to the right edge.
    // The line layout is made without a parent; addLayout() hands it to the card's column.
    for (const Part& part : parts()) {
        auto* line = new QHBoxLayout();
        line->addWidget(
            new ThemedLabel(QString::fromUtf8(part.name), 14, QFont::Medium, Ink::text, list), 1);
        auto* licence =
            new ThemedLabel(QString::fromUtf8(part.licence), 13, QFont::Normal, Ink::muted, list);
        licence->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(licence);
        list->column()->addLayout(line);
    }
    body()->addWidget(list);
    auto* holder = new QWidget(this);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(16, 6, 16, 6);
    auto* qt = makeOutlinedButton(pyxol::tr(this, QStringLiteral("О Qt")), holder);
    qt->setObjectName(QStringLiteral("aboutQt"));
    QWidget* page = this;
    // Qt's own dialog is modal, so the handler returns after the user has closed it.
    connect(qt, &QPushButton::clicked, this, [page] { QMessageBox::aboutQt(page); });
    row->addWidget(qt);
    row->addStretch(1);
    body()->addWidget(holder);
}

}  // namespace pyxol
