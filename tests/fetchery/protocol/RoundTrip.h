#pragma once
// Build a content into a message, parse it back through the command factory
// and build the parsed content again: the two messages must be byte-equal,
// so every field written is also read.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "WireBuilder.h"

template <class Message, class Header, class Content>
wire::Bytes BuildMessage(Content* pContent, uint32_t requestId = 1) {
    Header header;
    header.Clear();
    header.m_uiHeaderField2 = 121;
    header.RequestID = requestId;
    header.m_CmdOperationCode = pContent->GetCmdOperationCode();
    Message msg(5012);
    EXPECT_EQ(msg.Build(&header, pContent), 0) << msg.GetErrorText();
    return wire::Bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetMsgLength());
}

template <class Message, class Header, class Content>
void ExpectRoundTrip(Content* pContent) {
    wire::Bytes first = BuildMessage<Message, Header, Content>(pContent);
    ASSERT_FALSE(first.empty());
    Message in(first.data(), uint32_t(first.size()));
    ASSERT_EQ(in.Parse(), 0) << in.GetErrorText();
    ASSERT_NE(in.GetContent(), nullptr);
    EXPECT_EQ(in.GetContent()->GetCmdOperationCode(), pContent->GetCmdOperationCode());
    wire::Bytes second = BuildMessage<Message, Header, Content>(in.GetContent());
    EXPECT_EQ(first, second);
}

// Parses the content items of one command (no envelope) into `content`.
template <class Content>
int ParseItems(Content& content, wire::Bytes& items) {
    if (items.empty()) items.resize(8, 0);  // an empty content reads as no items
    return content.ParseContent(uint32_t(items.size()), items.data());
}

// Builds the content's items alone.
template <class Content>
wire::Bytes BuildItems(Content& content, uint32_t room = 8192) {
    wire::Bytes out(room);
    uint32_t size = room;
    if (content.BuildContent(&size, out.data()) != 0) return {};
    out.resize(size);
    return out;
}
