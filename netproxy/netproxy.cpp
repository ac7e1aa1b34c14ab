// Proxy discovery: selection and export of the active service's proxies.
