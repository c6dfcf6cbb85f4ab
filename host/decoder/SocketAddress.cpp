// Socket-address helpers offered to other native code of the JVM process:
// java.net.InetSocketAddress <-> struct sockaddr_in / sockaddr_in6. Only
// numeric addresses are accepted; no name is ever looked up.
#include <arpa/inet.h>
#include <jni.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "JniSupport.h"

namespace {

// A local reference deleted when it goes out of scope.
struct LocalRef {
  JNIEnv* env;
  jobject ref;
  ~LocalRef() {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
};

// Calls a no-argument method returning an object; null when the method is
// missing or the call fails or returns null (nothing left pending).
jobject callObject(JNIEnv* env, jobject target, const char* name, const char* signature) {
  LocalRef cls{env, env->GetObjectClass(target)};
  if (cls.ref == nullptr) return nullptr;
  jmethodID method = env->GetMethodID(static_cast<jclass>(cls.ref), name, signature);
  if (method == nullptr) {
    hostjni::clearPendingException(env);
    return nullptr;
  }
  jobject value = env->CallObjectMethod(target, method);
  if (hostjni::clearPendingException(env)) return nullptr;
  return value;
}

}  // namespace

// Returns a malloc'd sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes) for a
// numeric address, its size in *length; the caller frees it. Null for a null
// argument, a host name, or any failure of the Java calls.
extern "C" JNIEXPORT void* sockaddr_inet_j2n(JNIEnv* env, jobject address, int* length) {
  return hostjni::guarded("sockaddr_inet_j2n", static_cast<void*>(nullptr), [&]() -> void* {
    if (env == nullptr || address == nullptr || length == nullptr) return nullptr;
    LocalRef cls{env, env->GetObjectClass(address)};
    if (cls.ref == nullptr) return nullptr;
    jmethodID getPort = env->GetMethodID(static_cast<jclass>(cls.ref), "getPort", "()I");
    if (getPort == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    const jint port = env->CallIntMethod(address, getPort);
    if (hostjni::clearPendingException(env)) return nullptr;
    LocalRef inet{env, callObject(env, address, "getAddress", "()Ljava/net/InetAddress;")};
    if (inet.ref == nullptr) return nullptr;  // unresolved: a host name
    LocalRef host{env, callObject(env, inet.ref, "getHostAddress", "()Ljava/lang/String;")};
    if (host.ref == nullptr) return nullptr;

    hostjni::JavaString text(env, static_cast<jstring>(host.ref));
    if (text.c_str() == nullptr) return nullptr;
    char service[16];
    std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), service, &hints, &found) != 0 || found == nullptr) return nullptr;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    if (found->ai_family != AF_INET && found->ai_family != AF_INET6) return nullptr;
    void* block = std::malloc(found->ai_addrlen);
    if (block == nullptr) return nullptr;
    std::memcpy(block, found->ai_addr, found->ai_addrlen);
    *length = static_cast<int>(found->ai_addrlen);
    return block;
  });
}

// A new InetSocketAddress for an IPv4 or IPv6 socket address (any other
// family gives an empty host and port 0); null for a null address or when
// the class or constructor is missing. `cls` may be null: the class is then
// looked up, and that reference is released before returning.
extern "C" JNIEXPORT jobject sockaddr_inet_n2j(JNIEnv* env, jclass cls, const sockaddr* sa) {
  return hostjni::guarded("sockaddr_inet_n2j", jobject{nullptr}, [&]() -> jobject {
    if (env == nullptr || sa == nullptr) return nullptr;
    LocalRef own{env, nullptr};
    if (cls == nullptr) {
      own.ref = env->FindClass("java/net/InetSocketAddress");
      if (own.ref == nullptr) {
        hostjni::clearPendingException(env);
        return nullptr;
      }
      cls = static_cast<jclass>(own.ref);
    }
    jmethodID init = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;I)V");
    if (init == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    LocalRef host{env, env->NewStringUTF(text)};
    if (host.ref == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    jobject object = env->NewObject(cls, init, static_cast<jstring>(host.ref), port);
    if (hostjni::clearPendingException(env)) return nullptr;
    return object;
  });
}
