/*
 * Puts one text or picture ad on a borrowed QLabel and turns clicks into callbacks. Text ads
 * report through the label's linkActivated signal, picture ads through an event filter that calls
 * the handler stored by ShowPicture. The label is held by a QPointer, so the methods test it for
 * null before use.
 */
#include "quaverly/svrfile/TAdControl.h"

#include <QEvent>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>

TAdControl::TAdControl(QLabel* ALabel, std::function<void(const QString&)> AOpenLink)
    : m_pLabel(ALabel), m_OpenLink(std::move(AOpenLink)) {
    if (ALabel == nullptr) return;
    ALabel->installEventFilter(this);
    // The label never opens a link itself: the opener decides what may open.
    ALabel->setOpenExternalLinks(false);
    connect(ALabel, &QLabel::linkActivated, this, [this](const QString& ALink) {
        if (m_OpenLink) m_OpenLink(ALink);
    });
}

TAdControl::~TAdControl() {
    if (m_pLabel != nullptr) {
        m_pLabel->removeEventFilter(this);
        // This body runs before the members are destroyed, so the label lets go of the movie
        // before m_pMovie frees it.
        if (m_pMovie) m_pLabel->setMovie(nullptr);
    }
}

void TAdControl::ShowText(const QString& ADisplay, const QString& ALink) {
    if (m_pLabel == nullptr) return;
    m_pLabel->setTextFormat(Qt::RichText);
    m_pLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Escaping keeps a quote in the link from ending the href attribute. The two-string arg fills
    // both places in one pass, so a "%1F" inside the link is not taken for a place marker.
    m_pLabel->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(ALink.toHtmlEscaped(), ADisplay.toHtmlEscaped()));
}

void TAdControl::ClearText() {
    if (m_pLabel != nullptr) m_pLabel->clear();
}

bool TAdControl::ShowPicture(const QString& AFile, std::function<void()> AOnClick) {
    if (m_pLabel == nullptr || !QFileInfo(AFile).isFile()) return false;
    QImageReader reader(AFile);
    if (reader.supportsAnimation() && reader.imageCount() > 1) {
        auto pMovie = std::make_unique<QMovie>(AFile);
        if (!pMovie->isValid()) return false;
        m_pLabel->setMovie(pMovie.get());
        pMovie->start();
        // The label already holds the new movie when this assignment frees the old one.
        m_pMovie = std::move(pMovie);
    } else {
        QImage image = reader.read();
        if (image.isNull()) return false;
        if (m_pMovie) {
            m_pLabel->setMovie(nullptr);
            m_pMovie.reset();
        }
        m_pLabel->setPixmap(QPixmap::fromImage(image));
    }
    // Reached only on success, so a picture that fails to load leaves the earlier handler in
    // place.
    m_OnClick = std::move(AOnClick);
    return true;
}

void TAdControl::ClearPicture() {
    m_OnClick = nullptr;
    if (m_pLabel != nullptr) m_pLabel->clear();
    m_pMovie.reset();
}

void TAdControl::Click() {
    // A copy: the handler may clear the ads and with them this handler.
    std::function<void()> onClick = m_OnClick;
    if (onClick) onClick();
}

bool TAdControl::eventFilter(QObject* AWatched, QEvent* AEvent) {
    // With no picture handler set, the release goes on to the label, which text links need to be
    // activated.
    if (AWatched == m_pLabel && AEvent->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton && m_OnClick) {
        Click();
        return true;
    }
    return QObject::eventFilter(AWatched, AEvent);
}
