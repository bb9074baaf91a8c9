#pragma once

#include <cstdint>
#include <string>

#include "quaverly/platform/TDragObject.h"

// What the download views drag: the dragged object (the widget the drag
// starts from), an index, the dragged category's path for a drag from the
// category tree, and 32 x 32 pictures shown while dragging. A drop looks the
// category up by its path: events run while a drag lasts, and the category
// may be gone by the drop.
class TGUIDragObject : public TDragObject {
    Q_OBJECT
public:
    TGUIDragObject(void* AObject, int32_t AIndex, std::string ACategoryPath = std::string());
    TDragImageList* GetDragImages() override { return &m_Images; }
    void* DraggedObject() const { return m_pObject; }
    int32_t Index() const { return m_nIndex; }
    const std::string& CategoryPath() const { return m_sCategoryPath; }

private:
    void* m_pObject;
    int32_t m_nIndex;
    std::string m_sCategoryPath;
    TDragImageList m_Images{32, 32};
};
