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
constexpr qsizetype kMaxNamespaces = 64;
constexpr int kMaxDepth = 256;
// A longer declaration is not looked into for an encoding: the text is
// read as guessed.
constexpr qsizetype kMaxDeclarationChars = 1024;

// The text the XML reader makes of the bytes, so that the checks see what
// it reads: decoded as it guesses from the first bytes (a byte-order mark,
// UTF-16 or UTF-32 by the first "<", else UTF-8), and after a declaration
// that names an encoding, the whole file decoded again in that encoding and
// read on from the same place, as the reader does. Nothing where the reader
// stops before the first element: an encoding it does not know, bytes that
// are not of the encoding, or too few to read.
std::optional<QString> DecodedText(const QByteArray& AData) {
    // Fewer bytes the reader takes for no document at all.
    if (AData.size() < 4) return std::nullopt;
    QStringDecoder guessed(
        QStringConverter::encodingForData(AData, u'<').value_or(QStringConverter::Utf8));
    const QString sGuessed = guessed(AData);
    QString sEncoding;
    const qsizetype nEnd = sGuessed.startsWith(u"<?xml") ? sGuessed.indexOf(u"?>") + 2 : 0;
    if (nEnd >= 2 && nEnd <= kMaxDeclarationChars) {
        QXmlStreamReader declaration(sGuessed.first(nEnd));
        if (declaration.readNext() == QXmlStreamReader::StartDocument)
            sEncoding = declaration.documentEncoding().toString();
    }
    if (sEncoding.isEmpty()) {
        if (guessed.hasError()) return std::nullopt;
        return sGuessed;
    }
    QStringDecoder named(sEncoding.toUtf8().constData());
    if (!named.isValid()) return std::nullopt;
    const QString sNamed = named(AData);
    if (named.hasError()) return std::nullopt;
    QString sText = sGuessed.first(nEnd);
    sText.append(QStringView(sNamed).sliced(std::min(nEnd, sNamed.size())));
    return sText;
}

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

// Refuses a text the XML reader would take more than linear time over,
// before it reads it. Each "<" starts a count of the "=" outside quotes up
// to a ">" outside quotes: in a tag the reader takes, that is its number of
// attributes; no tag holds a "<", so the count starts afresh at each one
// and nothing before a tag can hide its attributes.
bool CheckShape(QStringView AText, QString& AError) {
    for (QStringView sDeclaration : {QStringView(u"<!ENTITY"), QStringView(u"<!ATTLIST")}) {
        const qsizetype i = AText.indexOf(sDeclaration);
        if (i >= 0) {
            AError = Position(AText, i) +
                     QStringLiteral(": refused: entity or attribute-list declarations");
            return false;
        }
    }
    if (AText.count(u"xmlns") > kMaxNamespaces) {
        AError =
            QStringLiteral("1:0: refused: more than %1 namespace declarations").arg(kMaxNamespaces);
        return false;
    }
    const qsizetype n = AText.size();
    for (qsizetype i = AText.indexOf(u'<'); i >= 0; i = AText.indexOf(u'<', i)) {
        const qsizetype nTag = i;
        int nAttributes = 0;
        char16_t quote = 0;
        for (++i; i < n && AText[i] != u'<'; ++i) {
            const char16_t ch = AText[i].unicode();
            if (quote != 0) {
                if (ch == quote) quote = 0;
            } else if (ch == u'"' || ch == u'\'') {
                quote = ch;
            } else if (ch == u'>') {
                break;
            } else if (ch == u'=' && ++nAttributes > kMaxAttributes) {
                AError = Position(AText, nTag) +
                         QStringLiteral(": refused: an element of more than %1 attributes")
                             .arg(kMaxAttributes);
                return false;
            }
        }
        if (i >= n) break;
    }
    return true;
}

bool ToInt32(QStringView AText, int32_t& AValue) {
    bool bOk = false;
    // Decimal only: the file's numbers are never hexadecimal or octal.
    AValue = AText.trimmed().toInt(&bOk, 10);
    return bOk;
}

class TReader {
public:
    explicit TReader(const QByteArray& AData) : m_Xml(AData) {}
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
    // The next token, counting the depth; past kMaxDepth the read ends.
    QXmlStreamReader::TokenType Next() {
        QXmlStreamReader::TokenType t = m_Xml.readNext();
        if (t == QXmlStreamReader::StartElement && ++m_nDepth > kMaxDepth) {
            Fail(QStringLiteral("refused: elements nested more than %1 deep").arg(kMaxDepth));
            m_Xml.raiseError(m_sError);
        } else if (t == QXmlStreamReader::EndElement) {
            --m_nDepth;
        }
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
    std::optional<QString> text = DecodedText(AData);
    if (text && !CheckShape(*text, AError)) return false;
    // Without a text the reader stops before any element: it gets the bytes.
    TReader reader = text ? TReader(*text) : TReader(AData);
    // The reader keeps its own copy.
    text.reset();
    bool bOk = reader.Read(AAds, AError);
    if (!bOk) AAds.clear();
    return bOk;
}
