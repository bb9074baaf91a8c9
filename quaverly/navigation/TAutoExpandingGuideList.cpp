#include "quaverly/navigation/TAutoExpandingGuideList.h"

#include <algorithm>

void TAutoExpandingGuideList::AddNode(TGlobalGuideNode* ANode) {
    if (ANode != nullptr && std::find(FNodes.begin(), FNodes.end(), ANode) == FNodes.end()) FNodes.push_back(ANode);
}
