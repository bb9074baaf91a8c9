/*
 * Stores the drag's object pointer, index and category path unchanged.
 */
#include "quaverly/library/TGUIDragObject.h"

TGUIDragObject::TGUIDragObject(void* AObject, int32_t AIndex, std::string ACategoryPath)
    : m_pObject(AObject), m_nIndex(AIndex), m_sCategoryPath(std::move(ACategoryPath)) {}
