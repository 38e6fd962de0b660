// Error texts name result objects by their S3 URIs; the screen shows the
// bucket only, never the object path.
const S3_URI = /s3:\/\/([^\s'"`()[\]{},;/]*)(\/[^\s'"`()[\]{},;]*)?/gi;

export function hideS3Paths(text: string): string {
  return text.replace(S3_URI, (_uri, bucket: string) => `s3://${bucket}/...`);
}
