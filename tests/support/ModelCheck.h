#pragma once
// Qt's QAbstractItemModelTester over a model while a test works with it:
// every change the model announces is checked as a view relies on it (row
// counts at each signal, indexes, parents, data), and what the tester finds
// fails the test. Link Qt6::Test.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QString>

#include <cstring>
#include <memory>

namespace qvtest {

class TModelCheck {
public:
    explicit TModelCheck(QAbstractItemModel* AModel) {
        InstallHandler();
        m_pTester = std::make_unique<QAbstractItemModelTester>(
            AModel, QAbstractItemModelTester::FailureReportingMode::Warning);
    }

private:
    static void InstallHandler() {
        if (s_bInstalled) return;
        s_bInstalled = true;
        s_Previous = qInstallMessageHandler(&Handler);
    }
    static void Handler(QtMsgType AType, const QMessageLogContext& AContext, const QString& AText) {
        if (AType == QtWarningMsg && AContext.category != nullptr &&
            std::strcmp(AContext.category, "qt.modeltest") == 0)
            ADD_FAILURE() << "model tester: " << AText.toStdString();
        if (s_Previous != nullptr) s_Previous(AType, AContext, AText);
    }
    static inline bool s_bInstalled = false;
    static inline QtMessageHandler s_Previous = nullptr;
    std::unique_ptr<QAbstractItemModelTester> m_pTester;
};

}  // namespace qvtest
