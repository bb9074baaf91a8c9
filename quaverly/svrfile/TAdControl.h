#pragma once
// A label of the main window registered to show ads: a text ad is a link
// (caption and URL), a picture ad an image or an animated GIF that answers
// clicks. Links are handed to the opener, never opened by the label itself.
// User-interface thread only.

#include <functional>
#include <memory>

#include <QLabel>
#include <QMovie>
#include <QObject>
#include <QPointer>
#include <QString>

class TAdControl : public QObject {
    Q_OBJECT
public:
    // ALabel is not owned and may go first. AOpenLink opens a text ad's link.
    TAdControl(QLabel* ALabel, std::function<void(const QString&)> AOpenLink);
    ~TAdControl() override;

    QLabel* Label() const { return m_pLabel; }

    void ShowText(const QString& ADisplay, const QString& ALink);
    void ClearText();
    // Loads the picture (animated when the file is) and makes AOnClick the
    // click handler. False, with the label unchanged, when the file does
    // not exist or holds no picture.
    bool ShowPicture(const QString& AFile, std::function<void()> AOnClick);
    void ClearPicture();
    // The click handler's target, for tests: what a click on the label does.
    void Click();

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    QPointer<QLabel> m_pLabel;
    std::function<void(const QString&)> m_OpenLink;
    std::function<void()> m_OnClick;
    std::unique_ptr<QMovie> m_pMovie;
};
