#pragma once

#include <QHash>
#include <QList>

namespace vexlor {

// A map that keeps its keys in the order they were first inserted; replacing a value keeps its place.
template <typename Key, typename Value>
class InsertionOrderedMap {
public:
    bool contains(const Key &key) const { return values_.contains(key); }
    const Value *find(const Key &key) const {
        const auto it = values_.constFind(key);
        return it == values_.constEnd() ? nullptr : &it.value();
    }
    void insert(const Key &key, Value value) {
        if (!values_.contains(key)) order_.append(key);
        values_.insert(key, std::move(value));
    }
    bool remove(const Key &key) {
        if (!values_.remove(key)) return false;
        order_.removeOne(key);
        return true;
    }
    QList<Value> values() const {
        QList<Value> result;
        result.reserve(order_.size());
        for (const Key &key : order_) result.append(values_.value(key));
        return result;
    }
    qsizetype size() const { return order_.size(); }

private:
    QList<Key> order_;
    QHash<Key, Value> values_;
};

} // namespace vexlor
