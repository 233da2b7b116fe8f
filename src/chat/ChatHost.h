#pragma once

class HLPacket;

// What the message board needs of the server. The server core implements it; every call
// comes with the server lock held.
class ChatHost {
public:
    virtual ~ChatHost() = default;

    // Sends transaction to every listed user who may read the message board, in client-list
    // order.
    virtual void sendToNewsReaders(const HLPacket& transaction) = 0;
    // Whether a completed upload is posted to the message board (up_news_check).
    virtual bool postsUploads() const = 0;
};
