#include "quaverly/svrfile/TAdXmlReader.h"

#include <QXmlStreamReader>

namespace {

bool ToInt32(QStringView AText, int32_t& AValue) {
    bool bOk = false;
    // Decimal only: the file's numbers are never hexadecimal or octal.
    AValue = AText.trimmed().toInt(&bOk, 10);
    return bOk;
}

class TReader {
public:
    explicit TReader(const QByteArray& AData) : m_Xml(AData) {}

    bool Read(std::vector<TAdEntry>& AAds, QString& AError) {
        // The root, then its children.
        if (!NextStart(0)) return Done(AError);
        while (NextStart(1)) {
            if (m_Xml.name() != u"ad") {
                m_Xml.skipCurrentElement();
                continue;
            }
            TAdEntry ad;
            if (!ReadAd(ad)) break;
            AAds.push_back(std::move(ad));
        }
        // Whatever follows the root must still be well formed.
        while (m_sError.isEmpty() && !m_Xml.atEnd()) m_Xml.readNext();
        return Done(AError);
    }

private:
    // Moves to the next start element at the given depth below the current
    // element; false at the end of that element or of the document.
    bool NextStart(int ADepth) {
        while (!m_Xml.atEnd()) {
            QXmlStreamReader::TokenType t = m_Xml.readNext();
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
                m_Xml.skipCurrentElement();
                continue;
            }
            TAdItem item;
            if (!Attr("display", item.Display, true) || !Attr("url", item.Link, true)) return false;
            if (m_Xml.attributes().hasAttribute(QLatin1String("interval"))) {
                if (!IntAttr("interval", item.Interval)) return false;
                if (item.Interval <= 0) item.Interval = -1;
            }
            AAd.Items.push_back(std::move(item));
            m_Xml.skipCurrentElement();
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
};

}  // namespace

bool ReadAdXml(const QByteArray& AData, std::vector<TAdEntry>& AAds, QString& AError) {
    AAds.clear();
    TReader reader(AData);
    bool bOk = reader.Read(AAds, AError);
    if (!bOk) AAds.clear();
    return bOk;
}
