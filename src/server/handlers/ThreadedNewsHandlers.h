#pragma once

class HLClient;
class HLPacket;

// The threaded news, for modern clients only (the others get no answer, as always): each handler
// reads and checks the request on the loop, then its query runs on the news thread and the
// answer comes back through the loop.
void handleGetNewsCategories(HLClient& client, HLPacket& request); // TranGetNewsCategories
void handleGetNewsArticles(HLClient& client, HLPacket& request);   // TranGetNewsArticles
void handleGetNewsArticle(HLClient& client, HLPacket& request);    // TranGetNewsArticle
void handlePostNewsArticle(HLClient& client, HLPacket& request);   // TranPostNewsArticle
void handleDeleteNewsArticle(HLClient& client, HLPacket& request); // TranDeleteNewsArticle
void handleNewNewsBundle(HLClient& client, HLPacket& request);     // TranNewNewsBundle
void handleNewNewsCategory(HLClient& client, HLPacket& request);   // TranNewNewsCategory
void handleDeleteNewsItem(HLClient& client, HLPacket& request);    // TranDeleteNewsItem
