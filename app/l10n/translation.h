#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

namespace pyxol {

// Every interface text is written in Russian where it is shown and passed through here. The
// Russian → English table lives in app/l10n/translations.tsv (compiled in as a resource), so
// translators edit one plain file.

// The text in `languageCode`: English from the table for "en" (the singular table when the first
// value is the integer 1), the Russian text itself for any other code or a text without a row.
// Then each "{N}" becomes the text of args[N]; a placeholder without a value stays as it is.
QString translate(const QString& languageCode, const QString& text, const QVariantList& args = {});

// translate() in the interface language reachable from `context` (see AppLanguageScope);
// Russian when no language scope is reachable. Inside QObject subclasses call it as pyxol::tr,
// since QObject::tr would hide it.
QString tr(const QObject* context, const QString& text, const QVariantList& args = {});

// A language code with deprecated codes replaced by their current ones ("iw" → "he").
QString canonicalLanguageCode(const QString& code);

// One row of a translation file.
struct TranslationRow {
    QString russian;
    QString english;
    int line = 0;
};

// A translation file read: its rows and what could not be read (as "line N: reason").
struct TranslationFile {
    std::vector<TranslationRow> rows;
    QStringList problems;
};

// Reads the TSV form: "russian<TAB>english" per line, "#" comments, escapes \n \t \\.
TranslationFile parseTranslationFile(const QByteArray& utf8);

// The two compiled-in tables: the main one and the English singular forms.
const TranslationFile& translationFile();
const TranslationFile& singularTranslationFile();
const QHash<QString, QString>& translationTable();
const QHash<QString, QString>& singularTranslationTable();

// The placeholders of a text in order of appearance ("{1} из {0}" → {"{1}", "{0}"}).
QStringList placeholdersOf(const QString& text);

}  // namespace pyxol
