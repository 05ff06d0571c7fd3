/*
 * Translates interface texts whose keys are the Russian originals. Two tab-separated resource
 * files are parsed on first use and kept as hash tables for the life of the process, one for
 * general texts and one for the English singular. tr() finds the language through the context's
 * scope, and translate() then picks the text and fills in numbered placeholders. A text without a
 * translation is shown in Russian, and faulty lines are collected as problems rather than stopping
 * the load.
 */
#include "app/l10n/translation.h"

#include <QFile>
#include <QMetaType>
#include <QRegularExpression>

#include "app/l10n/app_language_controller.h"

// Resources of a static library are registered only when something refers to them.
static void registerTranslationResources() {
    // The macro declares a function of the global namespace, so it must be used outside namespace
    // pyxol.
    Q_INIT_RESOURCE(l10n);
}

namespace pyxol {

namespace {

const QRegularExpression& placeholderPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\{(\\d+)\\}"));
    return pattern;
}

// Only integer types count: the string "1" or the double 1.0 does not select a singular text.
bool isIntegerOne(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return value.toLongLong() == 1;
        default:
            return false;
    }
}

std::optional<QString> unescape(QStringView field) {
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        if (c != u'\\') {
            out.append(c);
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // makes the field invalid.
        if (++i == field.size())
            return std::nullopt;
        switch (field[i].unicode()) {
            case u'n':
                out.append(u'\n');
                break;
            case u't':
                out.append(u'\t');
                break;
            case u'\\':
                out.append(u'\\');
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

TranslationFile loadResource(const QString& path) {
    registerTranslationResources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that cannot be opened gives no rows and one problem, so lookups fall back to the
        // original text.
        TranslationFile missing;
        missing.problems << QStringLiteral("%1: not found").arg(path);
        return missing;
    }
    return parseTranslationFile(file.readAll());
}

QHash<QString, QString> toHash(const TranslationFile& file) {
    QHash<QString, QString> table;
    table.reserve(static_cast<qsizetype>(file.rows.size()));
    for (const TranslationRow& row : file.rows)
        table.insert(row.russian, row.english);
    return table;
}

}  // namespace

// Each line stands alone: a bad one is reported and skipped, and the rest are still read. Blank
// lines and lines starting with '#' are passed over silently.
TranslationFile parseTranslationFile(const QByteArray& utf8) {
    TranslationFile out;
    const QString text = QString::fromUtf8(utf8);
    const QStringList lines = text.split(u'\n');
    QHash<QString, int> seen;
    for (int index = 0; index < lines.size(); ++index) {
        QStringView line = lines[index];
        if (line.endsWith(u'\r'))
            line.chop(1);
        // Counts from 1 and includes blank and comment lines, so it matches what an editor shows.
        const int number = index + 1;
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QList<QStringView> fields = line.split(u'\t');
        if (fields.size() != 2) {
            out.problems
                << QStringLiteral("line %1: expected two tab-separated columns").arg(number);
            continue;
        }
        // Unescaped only after the split, so a text can contain a tab by writing it as \t.
        const std::optional<QString> russian = unescape(fields[0]);
        const std::optional<QString> english = unescape(fields[1]);
        if (!russian || !english) {
            out.problems << QStringLiteral("line %1: unknown escape").arg(number);
            continue;
        }
        if (russian->isEmpty() || english->isEmpty()) {
            out.problems << QStringLiteral("line %1: empty text").arg(number);
            continue;
        }
        // Compared after unescaping. The first row wins, which leaves each Russian text once in
        // the rows and lets toHash() insert without overwriting.
        if (seen.contains(*russian)) {
            out.problems
                << QStringLiteral("line %1: repeats line %2").arg(number).arg(seen.value(*russian));
            continue;
        }
        seen.insert(*russian, number);
        out.rows.push_back({*russian, *english, number});
    }
    return out;
}

const TranslationFile& translationFile() {
    static const TranslationFile file =
        loadResource(QStringLiteral(":/pyxol/l10n/translations.tsv"));
    return file;
}

const TranslationFile& singularTranslationFile() {
    static const TranslationFile file =
        loadResource(QStringLiteral(":/pyxol/l10n/singular_translations.tsv"));
    return file;
}

const QHash<QString, QString>& translationTable() {
    // Built once, on the first call, from the parsed file; the reference stays valid afterwards.
    static const QHash<QString, QString> table = toHash(translationFile());
    return table;
}

const QHash<QString, QString>& singularTranslationTable() {
    static const QHash<QString, QString> table = toHash(singularTranslationFile());
    return table;
}

// Kept in order and with repeats: "{0} of {1}, {0}" gives "{0}", "{1}", "{0}".
QStringList placeholdersOf(const QString& text) {
    QStringList out;
    auto it = placeholderPattern().globalMatch(text);
    while (it.hasNext())
        out << it.next().captured(0);
    return out;
}

// Any code other than "en" keeps the Russian text, but its placeholders are still filled in.
QString translate(const QString& languageCode, const QString& text, const QVariantList& args) {
    QString result = text;
    if (languageCode == QLatin1String("en")) {
        result = translationTable().value(text, text);
        // Only the first argument decides on the singular. The lookup uses the original text, not
        // the translation found above, and a text without a singular row keeps the general one.
        if (!args.isEmpty() && isIntegerOne(args.first())) {
            const auto singular = singularTranslationTable().constFind(text);
            if (singular != singularTranslationTable().constEnd())
                result = *singular;
        }
    }
    if (!result.contains(u'{'))
        return result;

    // Values go in as they are: a value that itself looks like "{0}" is not expanded again.
    QString out;
    // End of the last replaced placeholder in result; everything before it is already in out.
    qsizetype last = 0;
    auto it = placeholderPattern().globalMatch(result);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qsizetype index = match.captured(1).toLongLong(&ok);
        // A placeholder without an argument, or with a number too large to read, stays as written.
        // Since last does not move, it is copied with the next piece: "{0} of {5}" with the single
        // argument 3 gives "3 of {5}".
        if (!ok || index >= args.size())
            continue;
        out += QStringView(result).mid(last, match.capturedStart() - last);
        out += args[index].toString();
        last = match.capturedEnd();
    }
    out += QStringView(result).mid(last);
    return out;
}

QString tr(const QObject* context, const QString& text, const QVariantList& args) {
    const AppLanguageController* controller = AppLanguageScope::find(context);
    // With no controller in reach, including a null context, the text stays Russian.
    const QString code = controller ? controller->interfaceLanguageCode() : QStringLiteral("ru");
    return translate(code, text, args);
}

QString canonicalLanguageCode(const QString& code) {
    // The codes ISO 639 retired, as locale tables still hand them out.
    static const QHash<QString, QString> replaced = {
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // A code that is not in the table comes back unchanged: "iw" gives "he", "ru" stays "ru".
    return replaced.value(code, code);
}

}  // namespace pyxol
