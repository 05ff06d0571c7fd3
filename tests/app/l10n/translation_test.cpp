/*
 * Checks translation on three levels: translate() and the row parser on small inputs, the loaded
 * tables for consistent rows, and the application's own sources for Russian texts that have no
 * row. The last check rests on a small C++ scanner kept here, in which stringLiterals() walks a
 * source and passes ordinary literals to unescapeLiteral(), so that its results can be looked up
 * in the table as they are. The scanner has a test of its own, and hasCyrillic() serves both the
 * table check and the source check.
 */
#include "app/l10n/translation.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pyxol {
namespace {

TEST(Translate, LooksUpFormatsAndPicksTheSingular) {
    struct Case {
        const char* code;
        QString text;
        QVariantList args;
        QString expected;
    };
    // The singular needs an integer 1 as the first value: int and qlonglong qualify, while the
    // text "1" and the double 1.0 get "servers". Numbers go in without grouping, so 2026 does not
    // become 2,026. In the last row {0} is filled twice, and an index too large for an integer
    // stays as written.
    const Case cases[] = {
        {"en", "{0} серверов", {1}, "1 server"},
        {"en", "{0} серверов", {qlonglong(1)}, "1 server"},
        {"en", "{0} серверов", {2}, "2 servers"},
        {"en", "{0} серверов", {QStringLiteral("1")}, "1 servers"},  // a text is not a number
        {"en", "{0} серверов", {1.0}, "1 servers"},
        {"ru", "{0} серверов", {1}, "1 серверов"},
        {"en", "{0} серверов · обновлено {1}", {1, "12:30"}, "1 server · updated 12:30"},
        {"en", "до {0}.{1}.{2}", {5, 3, 2026}, "until 5.3.2026"},
        {"en", "Отмена", {}, "Cancel"},
        {"en", "Русский", {}, "Русский"},
        // Not a row: stays Russian, placeholders and all.
        {"en", "Нет такой строки {0}", {}, "Нет такой строки {0}"},
        // Any other language behaves like Russian.
        {"de", "Отмена", {}, "Отмена"},
        {"de", "{0} серверов", {1}, "1 серверов"},
        {"", "Отмена", {}, "Отмена"},
        // A placeholder without a value stays literally; values are not expanded again.
        {"ru", "{0} из {1}", {"{1}"}, "{1} из {1}"},
        {"ru", "{0}{0} {99999999999999999999}", {7}, "77 {99999999999999999999}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate(QString::fromLatin1(c.code), c.text, c.args), c.expected)
            << c.code << " " << c.text.toStdString();
    }
}

TEST(TranslationFile, ReadsRowsAndReportsBrokenOnes) {
    const TranslationFile file = parseTranslationFile(
        "# comment\n"
        "\n"
        "Строка\\nвторая\tLine\\nsecond\r\n"
        "Путь\\\\к\tPath\\\\to\n"
        "одна колонка\n"
        "три\tколонки\tтут\n"
        "плохой\\q\tbad\n"
        "Строка\\nвторая\tagain\n"
        "\tempty\n");
    ASSERT_EQ(file.rows.size(), 2u);
    EXPECT_EQ(file.rows[0].russian, QStringLiteral("Строка\nвторая"));
    EXPECT_EQ(file.rows[0].english, QStringLiteral("Line\nsecond"));
    EXPECT_EQ(file.rows[1].russian, QStringLiteral("Путь\\к"));
    EXPECT_EQ(file.problems,
              (QStringList{"line 5: expected two tab-separated columns",
                           "line 6: expected two tab-separated columns", "line 7: unknown escape",
                           "line 8: repeats line 3", "line 9: empty text"}));
}

bool hasCyrillic(const QString& text) {
    for (QChar c : text) {
        // Covers the whole Cyrillic block, so "ё" (U+0451) counts, although it lies outside the
        // run from "А" to "я" (U+0410 to U+044F).
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF)
            return true;
    }
    return false;
}

TEST(TranslationTable, EveryRowKeepsItsPlaceholdersInOrder) {
    const TranslationFile& file = translationFile();
    EXPECT_TRUE(file.problems.isEmpty()) << file.problems.join('\n').toStdString();
    // Stops a table that loaded empty or cut short from passing simply because the loop has little
    // to check.
    ASSERT_GT(file.rows.size(), 500u);
    for (const TranslationRow& row : file.rows) {
        // Values are filled in by index. A {1} found only in the English column would stay on
        // screen literally when the caller passes a single value.
        EXPECT_EQ(placeholdersOf(row.russian), placeholdersOf(row.english))
            << "line " << row.line << ": " << row.russian.toStdString();
        EXPECT_EQ(row.russian.count(u'\n'), row.english.count(u'\n'))
            << "line " << row.line << ": " << row.russian.toStdString();
        // A swapped or untranslated row shows up as Cyrillic in the English column.
        if (row.russian != QStringLiteral("Русский")) {
            EXPECT_FALSE(hasCyrillic(row.english)) << "line " << row.line;
        }
        EXPECT_TRUE(hasCyrillic(row.russian)) << "line " << row.line;
        // The product's name is never translated.
        for (const char* name : {"Pyxol", "pyxol"}) {
            // count() is case-sensitive, so each spelling is compared separately and a row that
            // changes the capital letter fails as well.
            EXPECT_EQ(row.russian.count(QLatin1String(name)),
                      row.english.count(QLatin1String(name)))
                << "line " << row.line;
        }
    }

    const TranslationFile& singular = singularTranslationFile();
    EXPECT_TRUE(singular.problems.isEmpty()) << singular.problems.join('\n').toStdString();
    ASSERT_FALSE(singular.rows.empty());
    for (const TranslationRow& row : singular.rows) {
        // A singular row stands in for the English of an ordinary row under the same Russian key,
        // so a key unknown to the main table would match no regular text.
        EXPECT_TRUE(translationTable().contains(row.russian)) << row.russian.toStdString();
        EXPECT_EQ(placeholdersOf(row.russian), placeholdersOf(row.english)) << row.line;
        // The singular is chosen by the first value, so the text has to open with the number it
        // depends on.
        EXPECT_TRUE(row.russian.startsWith(QStringLiteral("{0}"))) << row.line;
    }
}

// --- Russian texts in the application's code must all have a row. ---

struct SourceLiteral {
    QString text;
    // For joined literals, the line where the first piece starts, counted from 1.
    int line = 0;
};

int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    // Lies below every digit value, so readHex can stop on a simple `>= 0` test.
    return -1;
}

// The body of an ordinary string literal with its escapes resolved. Byte escapes (\x, octal)
// are collected as UTF-8.
QString unescapeLiteral(QStringView body) {
    QString out;
    // Holds byte escapes until something else follows, because one character may be spread over
    // several: \xd0\x90 is two bytes but the single letter "А". Everything that appends to `out`
    // directly must flush first, or the order of the characters changes.
    QByteArray bytes;
    auto flush = [&] {
        out += QString::fromUtf8(bytes);
        bytes.clear();
    };
    for (qsizetype i = 0; i < body.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (body[i] != u'\\' || i + 1 >= body.size()) {
            flush();
            out += body[i];
            continue;
        }
        const QChar e = body[++i];
        auto readHex = [&](int maxDigits) {
            uint value = 0;
            int n = 0;
            while (n < maxDigits && i + 1 < body.size() && hexValue(body[i + 1]) >= 0) {
                value = value * 16 + static_cast<uint>(hexValue(body[++i]));
                ++n;
            }
            return value;
        };
        switch (e.unicode()) {
            case u'n':
                flush();
                out += u'\n';
                break;
            case u't':
                flush();
                out += u'\t';
                break;
            case u'r':
                flush();
                out += u'\r';
                break;
            case u'x':
                // No flush here, so that neighbouring byte escapes are decoded together. The cast
                // keeps the low byte only.
                bytes.append(static_cast<char>(readHex(8)));
                break;
            case u'u':
                flush();
                // The temporary array lives until the end of the full expression, so its data() is
                // still valid during the call.
                out += QString::fromUcs4(std::array<char32_t, 1>{readHex(4)}.data(), 1);
                break;
            case u'U':
                flush();
                out += QString::fromUcs4(std::array<char32_t, 1>{readHex(8)}.data(), 1);
                break;
            default:
                if (e >= u'0' && e <= u'7') {
                    uint value = static_cast<uint>(e.unicode() - u'0');
                    // Takes at most two more digits, three in total as C++ allows. For \101 the
                    // value goes 1, 8, 65, which is "A".
                    for (int n = 0;
                         n < 2 && i + 1 < body.size() && body[i + 1] >= u'0' && body[i + 1] <= u'7';
                         ++n) {
                        value = value * 8 + static_cast<uint>(body[++i].unicode() - u'0');
                    }
                    bytes.append(static_cast<char>(value));
                } else {
                    flush();
                    out += e;  // \" \' \\ \?
                }
        }
    }
    // Needed for a body that ends in byte escapes, which no later character would flush.
    flush();
    return out;
}

// Every string literal of a C++ source, adjacent literals joined as the compiler joins them;
// comments and character literals are skipped.
std::vector<SourceLiteral> stringLiterals(const QString& src) {
    std::vector<SourceLiteral> out;
    int line = 1;
    bool joinable = false;  // only white space and comments since the last literal
    qsizetype i = 0;
    const qsizetype n = src.size();
    auto add = [&](const QString& text, int at) {
        if (joinable && !out.empty()) {
            // The joined entry keeps the line of its first piece, so `at` is ignored here.
            out.back().text += text;
        } else {
            out.push_back({text, at});
        }
        joinable = true;
    };
    while (i < n) {
        const QChar c = src[i];
        if (c == u'\n') {
            ++line;
            // Like other white space, a line break leaves `joinable` alone, so pieces written on
            // separate lines still become one text.
            ++i;
        } else if (c.isSpace()) {
            ++i;
        } else if (c == u'/' && i + 1 < n && src[i + 1] == u'/') {
            while (i < n && src[i] != u'\n')
                ++i;
        } else if (c == u'/' && i + 1 < n && src[i + 1] == u'*') {
            const qsizetype end = src.indexOf(QStringLiteral("*/"), i + 2);
            // A comment that is never closed runs to the end of the source.
            const qsizetype stop = end < 0 ? n : end + 2;
            // The jump passes over the comment's line breaks, so they are counted here to keep
            // later line numbers right.
            line += static_cast<int>(QStringView(src).mid(i, stop - i).count(u'\n'));
            i = stop;
        } else if (c == u'"') {
            qsizetype j = i + 1;
            // Stepping over two characters at a backslash keeps an escaped quote from ending the
            // literal.
            while (j < n && src[j] != u'"' && src[j] != u'\n')
                j += src[j] == u'\\' ? 2 : 1;
            add(unescapeLiteral(QStringView(src).mid(i + 1, j - i - 1)), line);
            i = j + 1;
        } else if (c == u'\'') {
            // A character literal, or a digit separator (1'000) that ends harmlessly.
            qsizetype j = i + 1;
            // Character literals have to be passed over as a unit: the quote inside '"' would
            // otherwise open a string and shift everything after it.
            while (j < n && src[j] != u'\'' && src[j] != u'\n')
                j += src[j] == u'\\' ? 2 : 1;
            i = j + 1;
            joinable = false;
        } else if (c.isLetterOrNumber() || c == u'_') {
            qsizetype j = i;
            // Words are read whole, so an encoding prefix is recognised only when it is the entire
            // word directly before the quote.
            while (j < n && (src[j].isLetterOrNumber() || src[j] == u'_'))
                ++j;
            const QString word = src.mid(i, j - i);
            const bool quoted = j < n && src[j] == u'"';
            static const QStringList prefixes = {"u8", "u", "U", "L"};
            static const QStringList rawPrefixes = {"R", "u8R", "uR", "UR", "LR"};
            // Leaves `i` on the quote. After a plain prefix such as u8 the next turn reads an
            // ordinary literal there, and `joinable` is untouched so it can still join the
            // previous one.
            i = j;
            if (quoted && rawPrefixes.contains(word)) {
                const qsizetype open = src.indexOf(u'(', i + 1);
                // Without an opening parenthesis, or below without the closing delimiter, the scan
                // ends and returns what it has found so far.
                if (open < 0)
                    break;
                // For R"x(...)x" the text between quote and parenthesis is "x", so the literal
                // ends at )x" and quotes inside the body do not close it.
                const QString delimiter = u')' + src.mid(i + 1, open - i - 1) + u'"';
                const qsizetype close = src.indexOf(delimiter, open + 1);
                if (close < 0)
                    break;
                // Taken before the body's line breaks are added, so the entry points to where the
                // literal starts.
                const int at = line;
                const QString body = src.mid(open + 1, close - open - 1);
                line += static_cast<int>(body.count(u'\n'));
                // Raw text is added as it stands, because backslashes have no special meaning in
                // it.
                add(body, at);
                i = close + delimiter.size();
            } else if (!(quoted && prefixes.contains(word))) {
                // Any other word between two literals keeps them apart.
                joinable = false;
            }
        } else {
            // Punctuation such as a comma separates literals, so two arguments of one call stay
            // two texts.
            joinable = false;
            ++i;
        }
    }
    return out;
}

TEST(TranslationTable, LiteralScannerJoinsPiecesAndSkipsComments) {
    const QString source = QStringLiteral(
        "// \"Комментарий\"\n"
        "/* \"и ещё\" */ f(\"Первая \"  // между\n"
        "  u8\"часть\\n\", 'x', R\"x(Сырой \"текст\")x\");\n"
        "g(\"\\xd0\\x90\\u0411\");\n");
    const std::vector<SourceLiteral> found = stringLiterals(source);
    ASSERT_EQ(found.size(), 3u);
    // The two pieces join across a comment, a line break and a u8 prefix, while the comma and 'x'
    // keep the raw string separate.
    EXPECT_EQ(found[0].text, QStringLiteral("Первая часть\n"));
    EXPECT_EQ(found[0].line, 2);
    EXPECT_EQ(found[1].text, QStringLiteral("Сырой \"текст\""));
    EXPECT_EQ(found[2].text, QStringLiteral("АБ"));
    EXPECT_EQ(found[2].line, 4);
}

TEST(TranslationTable, EveryRussianTextInTheApplicationHasARow) {
    const QString root = test::sourceDir() + QStringLiteral("/app");
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    int files = 0;
    QStringList missing;
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        const QString source = QString::fromUtf8(file.readAll());
        for (const SourceLiteral& literal : stringLiterals(source)) {
            // The whole joined text is the key, with real line breaks, which is also what the
            // parser makes of \n in a row. Literals without Cyrillic, such as include paths, are
            // passed over.
            if (!hasCyrillic(literal.text) || translationTable().contains(literal.text))
                continue;
            // The literal goes in last, because a later arg() would replace any %1 it happens to
            // contain.
            missing << QStringLiteral("%1:%2: %3")
                           .arg(path.mid(root.size() + 1))
                           .arg(literal.line)
                           .arg(literal.text);
        }
    }
    // With a wrong source folder nothing would be scanned and the list would be empty, so the test
    // insists on at least one file.
    EXPECT_GT(files, 0);
    EXPECT_TRUE(missing.isEmpty()) << "Russian texts without a row in app/l10n/translations.tsv:\n"
                                   << missing.join('\n').toStdString();
}

}  // namespace
}  // namespace pyxol
