/*
 * Collects equally sized drag pictures and builds the QDrag that carries the object.
 */
#include "quaverly/platform/TDragObject.h"

#include <QDrag>

int TDragImageList::Add(const QPixmap& AImage) {
    m_Images.append(AImage.size() == m_Size ? AImage
                                            : AImage.scaled(m_Size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return Count() - 1;
}

TDragObject::TDragObject() {
    // Without a format of its own, drop targets that check formats would refuse it.
    setData(kMimeType, QByteArray());
}

QDrag* TDragObject::MakeDrag(QObject* ASource) {
    auto* pDrag = new QDrag(ASource);
    // The drag owns this object from here on, so it must live on the heap and serve one drag only.
    pDrag->setMimeData(this);
    if (TDragImageList* pImages = GetDragImages(); pImages != nullptr && pImages->Count() > 0) {
        pDrag->setPixmap(pImages->Image(0));
        // Centres the picture under the pointer: 32 x 32 gives (16, 16).
        pDrag->setHotSpot(QPoint(pImages->ImageSize().width() / 2, pImages->ImageSize().height() / 2));
    }
    return pDrag;
}
