#pragma once
// Column sorting of the navigation list: which columns sort and how two
// rows' texts (GBK) compare. Plain C++.

#include <cstdint>
#include <string>

// "格式", "优选" and "百分比" do not sort.
bool IsNavigateSortColumn(int32_t AColumn);
// Negative, zero or positive as the first text sorts before, with or after
// the second (ascending): "序号" as integers, "大小" by the bytes the size
// text stands for, every other column by byte order.
int32_t NavigateCompare(int32_t AColumn, const std::string& AText1, const std::string& AText2);
// The bytes a size text ("499 Byte", "0.49 KB", "1.20 M") stands for; 0 for
// any other text.
double SizeTextBytes(const std::string& AText);
