// The exported entry points of libqmxsdk.so live here; everything else stays hidden.
