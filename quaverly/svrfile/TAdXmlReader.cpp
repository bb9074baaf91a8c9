#include "quaverly/svrfile/TAdXmlReader.h"

#include <algorithm>
#include <optional>

#include <QStringDecoder>
#include <QXmlStreamReader>

namespace {

// Past these the XML reader takes more than linear time: it checks each
// attribute of an element against the ones before it, looks prefixes up
// through every namespace declaration in scope, expands entities and adds
// declared default attributes however often they are used, and each level
// of nesting costs it more. A real ad file has ads of up to four
// attributes, three levels deep.
constexpr int kMaxAttributes = 64;
constexpr int kMaxNamespaces = 64;
constexpr int kMaxDepth = 256;
// A declaration is looked for its end no further: past it the encoding the
// reader would take is not known, and the file is refused.
constexpr qsizetype kMaxDeclarationChars = 1024;

// "line:column" of AText[AIndex].
QString Position(QStringView AText, qsizetype AIndex) {
    qsizetype nLine = 1, nLineStart = 0;
    for (qsizetype i = 0; i < AIndex; ++i)
        if (AText[i] == u'\n') {
            ++nLine;
            nLineStart = i + 1;
        }
    return QStringLiteral("%1:%2").arg(nLine).arg(AIndex - nLineStart);
}

bool IsXmlSpace(QChar ACh) {
    return ACh == u' ' || ACh == u'\t' || ACh == u'\r' || ACh == u'\n';
}

// The text the XML reader is given in place of the bytes, decoded as it
// would decode them: as guessed from the first bytes (a byte-order mark,
// UTF-16 or UTF-32 by the first "<", else UTF-8), and after a declaration
// that names an encoding, the whole file decoded again in that encoding and
// read on from the same place. Given a text, the reader decodes nothing
// itself, so the checks see all it reads. Nothing, with the reason, where
// that text cannot be made: a declaration too long to look into, an
// encoding the decoder does not know, bytes that are not of the encoding.
std::optional<QString> DecodedText(const QByteArray& AData, QString& AError) {
    const QStringConverter::Encoding guess =
        QStringConverter::encodingForData(AData, u'<').value_or(QStringConverter::Utf8);
    QStringDecoder guessed(guess);
    const QString sGuessed = guessed(AData);
    qsizetype nEnd = 0;
    QString sEncoding;
    if (sGuessed.startsWith(u"<?xml") && sGuessed.size() > 5 && IsXmlSpace(sGuessed[5])) {
        nEnd = QStringView(sGuessed)
                   .first(std::min(sGuessed.size(), kMaxDeclarationChars))
                   .indexOf(u"?>") +
               2;
        if (nEnd < 2) {
            AError = QStringLiteral("1:0: refused: an XML declaration longer than %1 characters")
                         .arg(kMaxDeclarationChars);
            return std::nullopt;
        }
        QXmlStreamReader declaration(sGuessed.first(nEnd));
        if (declaration.readNext() == QXmlStreamReader::StartDocument)
            sEncoding = declaration.documentEncoding().toString();
    }
    if (sEncoding.isEmpty()) {
        if (!guessed.hasError()) return sGuessed;
        sEncoding = QString::fromLatin1(QStringConverter::nameForEncoding(guess));
    } else {
        QStringDecoder named(sEncoding.toUtf8().constData());
        if (!named.isValid()) {
            AError = QStringLiteral("1:0: refused: an encoding not known: %1").arg(sEncoding);
            return std::nullopt;
        }
        const QString sNamed = named(AData);
        if (!named.hasError()) {
            QString sText = sGuessed.first(nEnd);
            sText.append(QStringView(sNamed).sliced(std::min(nEnd, sNamed.size())));
            return sText;
        }
    }
    AError = QStringLiteral("1:0: refused: bytes that are not %1").arg(sEncoding);
    return std::nullopt;
}

// Refuses a text the XML reader would take more than linear time over,
// before it reads it. Only element tags count: every "<" outside a comment,
// a CDATA section or a processing instruction opens a tag or a
// declaration, whose quoted values are stepped over. A "<" ends a tag even
// inside quotes (the reader stops there), so no value or quote hides a tag,
// and the reader ends a comment, a CDATA section or an instruction where
// the scan does.
class TShapeScan {
public:
    explicit TShapeScan(QStringView AText) : m_Text(AText) {}

    bool Check(QString& AError) {
        const qsizetype n = m_Text.size();
        for (qsizetype i = m_Text.indexOf(u'<'); i >= 0 && i < n; i = m_Text.indexOf(u'<', i)) {
            const QStringView rest = m_Text.sliced(i);
            qsizetype nClose = -2;
            if (rest.startsWith(u"<!--"))
                nClose = m_Text.indexOf(u"-->", i + 4);
            else if (rest.startsWith(u"<![CDATA["))
                nClose = m_Text.indexOf(u"]]>", i + 9);
            else if (rest.startsWith(u"<?"))
                nClose = m_Text.indexOf(u"?>", i + 2);
            if (nClose != -2) {
                // Unclosed, it runs to the end for the reader too.
                if (nClose < 0) break;
                i = nClose + 2;
                continue;
            }
            if (rest.startsWith(u"<!ENTITY") || rest.startsWith(u"<!ATTLIST"))
                return Refuse(AError, i, QStringLiteral("entity or attribute-list declarations"));
            if (rest.startsWith(u"<!") || rest.startsWith(u"</")) {
                if (rest.startsWith(u"</") && m_nDepth > 0) --m_nDepth;
                i = SkipTag(i + 2, nullptr);
                continue;
            }
            bool bEmpty = false;
            const qsizetype nTag = i;
            i = SkipTag(i + 1, &bEmpty);
            if (!m_sRefusal.isEmpty()) return Refuse(AError, nTag, m_sRefusal);
            if (!bEmpty && ++m_nDepth > kMaxDepth)
                return Refuse(AError, nTag,
                              QStringLiteral("elements nested more than %1 deep").arg(kMaxDepth));
        }
        return true;
    }

private:
    // Past the tag that goes on at AFrom: after its ">", or at the "<"
    // that cuts it short. With AEmpty, the tag's attributes are counted
    // (refusing past the limits) and AEmpty tells an element closed in its
    // own tag.
    qsizetype SkipTag(qsizetype AFrom, bool* AEmpty) {
        const qsizetype n = m_Text.size();
        char16_t quote = 0;
        char16_t last = 0;
        int nAttributes = 0;
        // The name last seen, the attribute's when an "=" follows.
        qsizetype nNameStart = AFrom, nNameEnd = AFrom;
        bool bInName = false;
        for (qsizetype i = AFrom; i < n; ++i) {
            const char16_t ch = m_Text[i].unicode();
            if (ch == u'<') return i;
            if (quote != 0) {
                if (ch == quote) quote = 0;
                continue;
            }
            if (ch == u'>') {
                if (AEmpty != nullptr) *AEmpty = last == u'/';
                return i + 1;
            }
            last = ch;
            if (AEmpty == nullptr) {
                if (ch == u'"' || ch == u'\'') quote = ch;
                continue;
            }
            const bool bNameChar =
                ch != u'"' && ch != u'\'' && ch != u'=' && ch != u'/' && !IsXmlSpace(QChar(ch));
            if (bNameChar) {
                if (!bInName) nNameStart = i;
                nNameEnd = i + 1;
            }
            bInName = bNameChar;
            if (ch == u'"' || ch == u'\'') {
                quote = ch;
            } else if (ch == u'=') {
                if (++nAttributes > kMaxAttributes) {
                    m_sRefusal =
                        QStringLiteral("an element of more than %1 attributes").arg(kMaxAttributes);
                    return n;
                }
                const QStringView name = m_Text.sliced(nNameStart, nNameEnd - nNameStart);
                if ((name == u"xmlns" || name.startsWith(u"xmlns:")) &&
                    ++m_nNamespaces > kMaxNamespaces) {
                    m_sRefusal =
                        QStringLiteral("more than %1 namespace declarations").arg(kMaxNamespaces);
                    return n;
                }
            }
        }
        return n;
    }

    bool Refuse(QString& AError, qsizetype AIndex, const QString& AWhat) {
        AError = Position(m_Text, AIndex) + QStringLiteral(": refused: ") + AWhat;
        return false;
    }

    QStringView m_Text;
    QString m_sRefusal;
    int m_nDepth = 0;
    int m_nNamespaces = 0;
};

bool ToInt32(QStringView AText, int32_t& AValue) {
    bool bOk = false;
    // Decimal only: the file's numbers are never hexadecimal or octal.
    AValue = AText.trimmed().toInt(&bOk, 10);
    return bOk;
}

class TReader {
public:
    explicit TReader(const QString& AText) : m_Xml(AText) {}

    bool Read(std::vector<TAdEntry>& AAds, QString& AError) {
        // The root, then its children.
        if (!NextStart(0)) return Done(AError);
        while (NextStart(1)) {
            if (m_Xml.name() != u"ad") {
                Skip();
                continue;
            }
            TAdEntry ad;
            if (!ReadAd(ad)) break;
            AAds.push_back(std::move(ad));
        }
        // Whatever follows the root must still be well formed.
        while (m_sError.isEmpty() && !m_Xml.atEnd()) Next();
        return Done(AError);
    }

private:
    // The next token, counting the depth.
    QXmlStreamReader::TokenType Next() {
        QXmlStreamReader::TokenType t = m_Xml.readNext();
        if (t == QXmlStreamReader::StartElement)
            ++m_nDepth;
        else if (t == QXmlStreamReader::EndElement)
            --m_nDepth;
        return t;
    }

    // Past the end of the element just started.
    void Skip() {
        const int nDepth = m_nDepth;
        while (!m_Xml.atEnd() && m_nDepth >= nDepth) Next();
    }

    // Moves to the next start element at the given depth below the current
    // element; false at the end of that element or of the document.
    bool NextStart(int ADepth) {
        while (!m_Xml.atEnd()) {
            QXmlStreamReader::TokenType t = Next();
            if (!m_sError.isEmpty()) return false;
            if (t == QXmlStreamReader::StartElement) return true;
            if (t == QXmlStreamReader::EndElement && ADepth > 0) return false;
        }
        return false;
    }

    bool Fail(const QString& AText) {
        m_sError = QStringLiteral("%1:%2: %3")
                       .arg(m_Xml.lineNumber())
                       .arg(m_Xml.columnNumber())
                       .arg(AText);
        return false;
    }

    bool Attr(const char* AName, QString& AValue, bool ARequired) {
        QXmlStreamAttributes attrs = m_Xml.attributes();
        if (!attrs.hasAttribute(QLatin1String(AName)))
            return ARequired
                       ? Fail(QStringLiteral("missing attribute \"%1\"").arg(QLatin1String(AName)))
                       : false;
        AValue = attrs.value(QLatin1String(AName)).toString();
        return true;
    }

    bool IntAttr(const char* AName, int32_t& AValue) {
        QString s;
        if (!Attr(AName, s, true)) return false;
        if (!ToInt32(s, AValue))
            return Fail(
                QStringLiteral("attribute \"%1\" is no number: %2").arg(QLatin1String(AName), s));
        return true;
    }

    bool ReadAd(TAdEntry& AAd) {
        QString sType;
        if (!Attr("type", sType, true)) return false;
        AAd.Type = sType == u"picture" ? kAdPicture : sType == u"flash" ? kAdFlash : kAdText;
        if (m_Xml.attributes().hasAttribute(QLatin1String("regionGroup"))) {
            AAd.IsGroup = true;
            if (!IntAttr("regionGroup", AAd.Region)) return false;
        } else if (!IntAttr("region", AAd.Region)) {
            return false;
        }
        if (!IntAttr("interval", AAd.Interval)) return false;
        while (NextStart(1)) {
            if (m_Xml.name() != u"item") {
                Skip();
                continue;
            }
            TAdItem item;
            if (!Attr("display", item.Display, true) || !Attr("url", item.Link, true)) return false;
            if (m_Xml.attributes().hasAttribute(QLatin1String("interval"))) {
                if (!IntAttr("interval", item.Interval)) return false;
                if (item.Interval <= 0) item.Interval = -1;
            }
            AAd.Items.push_back(std::move(item));
            Skip();
        }
        return m_sError.isEmpty();
    }

    bool Done(QString& AError) {
        if (m_sError.isEmpty() && m_Xml.hasError())
            m_sError = QStringLiteral("%1:%2: %3")
                           .arg(m_Xml.lineNumber())
                           .arg(m_Xml.columnNumber())
                           .arg(m_Xml.errorString());
        AError = m_sError;
        return m_sError.isEmpty();
    }

    QXmlStreamReader m_Xml;
    QString m_sError;
    int m_nDepth = 0;
};

}  // namespace

bool ReadAdXml(const QByteArray& AData, std::vector<TAdEntry>& AAds, QString& AError) {
    AAds.clear();
    if (AData.size() > kMaxAdFileBytes) {
        AError = QStringLiteral("1:0: refused: larger than %1 bytes").arg(kMaxAdFileBytes);
        return false;
    }
    std::optional<QString> text = DecodedText(AData, AError);
    if (!text || !TShapeScan(*text).Check(AError)) return false;
    TReader reader(*text);
    // The reader keeps its own copy.
    text.reset();
    bool bOk = reader.Read(AAds, AError);
    if (!bOk) AAds.clear();
    return bOk;
}
