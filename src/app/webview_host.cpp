// webview host
