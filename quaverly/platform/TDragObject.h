#pragma once
// The platform's drag object: the payload of an in-process drag and drop,
// with the pictures shown under the pointer while it moves. A drop target
// recognises it with qobject_cast on the event's mime data.

#include <QList>
#include <QMimeData>
#include <QPixmap>
#include <QSize>

class QDrag;

// Pictures of one size; an added picture is scaled to it.
class TDragImageList {
public:
    TDragImageList(int AWidth, int AHeight) : m_Size(AWidth, AHeight) {}
    QSize ImageSize() const { return m_Size; }
    int Count() const { return static_cast<int>(m_Images.size()); }
    // Index of the added picture.
    int Add(const QPixmap& AImage);
    QPixmap Image(int AIndex) const { return m_Images.value(AIndex); }

private:
    QSize m_Size;
    QList<QPixmap> m_Images;
};

class TDragObject : public QMimeData {
    Q_OBJECT
public:
    static constexpr const char* kMimeType = "application/x-quaverly-drag";
    TDragObject();
    // The pictures shown while dragging; none by default.
    virtual TDragImageList* GetDragImages() { return nullptr; }
    // A drag from ASource carrying this object (the drag takes it over), its
    // picture the first drag image when there is one. The caller runs exec().
    QDrag* MakeDrag(QObject* ASource);
};
